// A listening TCP socket made inside another network namespace (a socket keeps the
// namespace it was made in), for the end-to-end tests' peers. It accepts nothing: the
// kernel completes each handshake on its own, within microseconds. Closed on destruction;
// `fd` is -1 when it could not be made.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace mw::testing {

inline sockaddr_storage SockAddr(int family, const char* addr, uint16_t port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, addr, &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, addr, &a->sin6_addr);
  }
  return ss;
}

class NamespaceListener {
 public:
  NamespaceListener(const std::string& ns_path, int family, const char* addr, uint16_t port,
                    int backlog = 128) {
    const int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (self >= 0 && ns >= 0 && setns(ns, CLONE_NEWNET) == 0) {
      fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_storage ss = SockAddr(family, addr, port);
      if (bind(fd, reinterpret_cast<sockaddr*>(&ss), sizeof ss) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        fd = -1;
      }
      setns(self, CLONE_NEWNET);
    }
    if (self >= 0) close(self);
    if (ns >= 0) close(ns);
  }
  ~NamespaceListener() {
    if (fd >= 0) close(fd);
  }
  NamespaceListener(const NamespaceListener&) = delete;
  NamespaceListener& operator=(const NamespaceListener&) = delete;

  int fd = -1;
};

}  // namespace mw::testing
