/*
 * Carries one request and one answer over a unix stream socket, from either end.
 * ExchangeOverUnixSocket is the client's whole round; ReadRequestLine, PeerUid and SendAll work on
 * a descriptor the caller owns and leave it open. Each timed function turns its limit into a
 * single steady-clock deadline up front, so a wait that follows partial progress gets only the
 * time left.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mw {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Milliseconds left until `deadline` (0 when it has passed).
int MillisLeft(Deadline deadline) {
  // Rounded up so that a remainder of 0.4 ms polls for 1 ms rather than timing out early with 0;
  // the upper clamp keeps the count within int.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// Waits until `fd` is ready for `events`; false when the deadline passed first.
Result<bool> WaitFor(int fd, short events, Deadline deadline) {
  while (true) {
    // Recomputed in each round, so an interrupted poll does not start the full wait again.
    const int wait_ms = MillisLeft(deadline);
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return SystemError("poll", errno);
  }
}

// Owns a descriptor so that each early return in ExchangeOverUnixSocket closes it; not copyable,
// since two owners would close it twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Status SendAllUntil(int fd, std::string_view text, Deadline deadline) {
  bool socket = true;  // a pipe or file (a run by hand) is written with write()
  while (!text.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error rather than a SIGPIPE, which by default
    // ends the process; MSG_DONTWAIT makes a full buffer come back as EAGAIN, so the wait happens
    // in WaitFor under the deadline.
    ssize_t n = socket ? ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                       : ::write(fd, text.data(), text.size());
    if (n < 0 && errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Result<bool> ready = WaitFor(fd, POLLOUT, deadline);
      if (!ready.ok()) return ready.error();
      if (!ready.value()) return Error("timed out");
      continue;
    }
    return SystemError("send", errno);
  }
  return OkStatus();
}

}  // namespace

bool IsSocketAt(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symlink to a socket gives false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Result<std::string> ExchangeOverUnixSocket(const std::string& path, std::string_view request,
                                           size_t max_answer,
                                           std::chrono::milliseconds time_limit) {
  const Deadline deadline = std::chrono::steady_clock::now() + time_limit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return SystemError("socket", errno);
  // A local connect completes at once or fails; it does not wait for the listener.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Wrap("connect " + path, Error(ErrnoText(errno)));
  }
  if (Status sent = SendAllUntil(s.get(), request, deadline); !sent.ok()) return sent.error();
  ::shutdown(s.get(), SHUT_WR);
  // The write side is shut, so the peer sees the end of the request; the end of the peer's stream
  // in turn ends the answer.
  std::string answer;
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(s.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      if (answer.size() + static_cast<size_t>(n) > max_answer) {
        return Error("answer over " + std::to_string(max_answer) + " bytes");
      }
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return answer;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemError("recv", errno);
    Result<bool> ready = WaitFor(s.get(), POLLIN, deadline);
    if (!ready.ok()) return ready.error();
    if (!ready.value()) return Error("timed out");
  }
}

Result<std::string> ReadRequestLine(int fd, size_t max, std::chrono::milliseconds time_limit) {
  const Deadline deadline = std::chrono::steady_clock::now() + time_limit;
  std::string text;
  char buf[65536];
  while (true) {
    // Waited for before each read, as fd may be in blocking mode and read() would then ignore the
    // deadline.
    Result<bool> ready = WaitFor(fd, POLLIN, deadline);
    if (!ready.ok()) return ready.error();
    if (!ready.value()) return Error("timed out");
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SystemError("read", errno);
    }
    // End of input without a line feed yields what came so far, possibly nothing.
    if (n == 0) return text;
    const std::string_view got(buf, static_cast<size_t>(n));
    const size_t eol = got.find('\n');
    // The line feed is kept and what follows it in this read is dropped: "get\nx" has eol 3 and
    // gives the 4 bytes "get\n".
    const std::string_view part =
        got.substr(0, eol == std::string_view::npos ? got.size() : eol + 1);
    if (text.size() + part.size() > max) return Error("over " + std::to_string(max) + " bytes");
    text.append(part);
    if (eol != std::string_view::npos) return text;
  }
}

Result<std::optional<uint32_t>> PeerUid(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    // A pipe or file has no peer to name, which is reported as nullopt and not as an error.
    if (errno == ENOTSOCK) return std::optional<uint32_t>();
    return SystemError("getsockopt SO_PEERCRED", errno);
  }
  return std::optional<uint32_t>(peer.uid);
}

Status SendAll(int fd, std::string_view text, std::chrono::milliseconds time_limit) {
  return SendAllUntil(fd, text, std::chrono::steady_clock::now() + time_limit);
}

}  // namespace mw
