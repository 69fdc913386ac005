// The service manager's notification datagram, as systemd reads it: to a socket path or
// to an abstract name ('@'), and nothing at all without NOTIFY_SOCKET.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/systemd.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

// Binds a datagram socket at `name` (a leading '@' makes it abstract).
int BindAt(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), len), 0) << name;
  return fd;
}

std::string Received(int fd) {
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<size_t>(n));
}

TEST(SystemdNotifyTest, OneDatagramToThePathOrAbstractName) {
  testing::TempDir dir{"mw-notify"};
  const std::string names[] = {dir / "notify", "@mw-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const int fd = BindAt(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    SystemdServiceManager manager;
    manager.Notify("READY=1\nSTATUS=following /var/log/exim_mainlog");
    EXPECT_EQ(Received(fd), "READY=1\nSTATUS=following /var/log/exim_mainlog");
    ::unsetenv("NOTIFY_SOCKET");
    manager.Notify("STATUS=unsent");
    EXPECT_EQ(Received(fd), "(nothing)");
    ::close(fd);
  }
}

}  // namespace
}  // namespace mw
