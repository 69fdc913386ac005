// The real process table: this test process is found as the holder of its own socket.
#include "platform/processes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace mw::testing {
namespace {

TEST(SystemProcessTableTest, FindsTheHolderOfASocket) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  SystemProcessTable table;
  // Looked for under another UID first: the other processes are searched too.
  for (int64_t uid : {static_cast<int64_t>(getuid()), int64_t{4000000000}}) {
    Result<std::optional<ProcessInfo>> found = table.FindSocketHolder(st.st_ino, uid);
    ASSERT_TRUE(found.ok()) << found.error().text();
    ASSERT_TRUE(found.value().has_value());
    const ProcessInfo& p = *found.value();
    EXPECT_EQ(p.pid, getpid());
    EXPECT_EQ(p.exe, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(p.cwd, std::filesystem::current_path().string());
    std::ifstream self("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    EXPECT_EQ(p.cmdline, cmdline.substr(0, kMaxCmdline));
  }
  close(fd);
  Result<std::optional<ProcessInfo>> gone = table.FindSocketHolder(st.st_ino, getuid());
  if (gone.ok()) {
    EXPECT_FALSE(gone.value().has_value());
  } else {
    // Some processes of this UID are closed to this one (in a container: the host's),
    // so the socket cannot be called gone.
    EXPECT_NE(gone.error().text().find("cannot be read: permission denied (CAP_SYS_PTRACE"),
              std::string::npos)
        << gone.error().text();
  }
}

}  // namespace
}  // namespace mw::testing
