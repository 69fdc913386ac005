#include "platform/run_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/systemd.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs `body` in a child process and gives its exit status: record locks belong to a
// process, so only another process can be refused.
template <typename F>
int InChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(InstanceLockTest, OneHolderAtATimeAndReadersSeeIt) {
  testing::TempDir tmp("mw-lock");
  const std::string path = tmp.path() + "/run/mailwarden.lock";  // directory made on demand
  EXPECT_FALSE(InstanceLock::Query(path).value().held);
  {
    Result<InstanceLock> held = InstanceLock::Acquire(path);
    ASSERT_TRUE(held.ok()) << held.error().text();
    EXPECT_EQ(Read(path), std::to_string(::getpid()) + "\n");
    const std::string want = "held by pid " + std::to_string(::getpid());
    EXPECT_EQ(InChild([&] {
                Result<InstanceLock> second = InstanceLock::Acquire(path);
                return !second.ok() && second.error().text() == want ? 0 : 1;
              }),
              0);
    EXPECT_EQ(InChild([&] {
                Result<InstanceLock::Held> q = InstanceLock::Query(path);
                return q.ok() && q.value().held && q.value().pid == ::getppid() ? 0 : 1;
              }),
              0);
  }
  // Released with the object; the stale file holds no lock.
  EXPECT_EQ(InChild([&] { return InstanceLock::Acquire(path).ok() ? 0 : 1; }), 0);
  EXPECT_FALSE(InstanceLock::Query(path).value().held);
}

TEST(WriteFileAtomicallyTest, ReplacesWhole) {
  testing::TempDir tmp("mw-atomic");
  const std::string path = tmp.path() + "/state.json";
  ASSERT_TRUE(WriteFileAtomically(path, "first", 0644).ok());
  ASSERT_TRUE(WriteFileAtomically(path, "second", 0644).ok());
  EXPECT_EQ(Read(path), "second");
  struct stat st;
  ASSERT_EQ(::stat((path + ".tmp").c_str(), &st), -1);  // renamed away, nothing left over
  EXPECT_FALSE(WriteFileAtomically(tmp.path() + "/missing/state.json", "x", 0644).ok());
}

TEST(JournalEntryTest, NativeProtocol) {
  EXPECT_EQ(EncodeJournalEntry({{"MESSAGE", "one line"}, {"PRIORITY", "6"}}),
            "MESSAGE=one line\nPRIORITY=6\n");
  // A value with a line feed: the name, its length as 64-bit little endian, the bytes.
  EXPECT_EQ(EncodeJournalEntry({{"MESSAGE", "a\nb"}}),
            std::string("MESSAGE\n\x03\0\0\0\0\0\0\0a\nb\n", 20));
}

}  // namespace
}  // namespace mw
