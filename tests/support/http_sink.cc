/*
 * Serves connections one at a time on a background thread: Serve waits for a connection or the
 * stop event, and Handle reads one request, records it and answers. The records and the count are
 * shared with callers under mu_, while the down switch is atomic.
 */
#include "support/http_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace mw::testing {

HttpSink::HttpSink() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so bind lets the kernel pick a free one and getsockname writes it
  // back into addr.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since Serve polls both descriptors at once.
  thread_ = std::thread([this] { Serve(); });
}

HttpSink::~HttpSink() {
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // Joined before the descriptors are closed, because Serve uses them until it returns.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string HttpSink::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpSink::Request> HttpSink::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

size_t HttpSink::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void HttpSink::Serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

void HttpSink::Handle(int fd) {
  // Bounds each read at five seconds, so a client that goes silent does not block the only thread
  // for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  size_t want = 0;
  while (true) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const char* cl = ::strcasestr(data.c_str(), "\r\nContent-Length:");
        // 17 is the length of the searched text, line break included; strtoul skips the space
        // after it. Without the header the body counts as empty.
        want = cl ? std::strtoul(cl + 17, nullptr, 10) : 0;
      }
    }
    // With head_end 60 and a body of 5, this waits for 69 bytes: 4 are the blank line's.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of stream, an error or a timeout drops the partial request, uncounted and unanswered.
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  // Read once, so the record and the answer agree even if SetDown runs in between.
  const bool down = down_.load();
  {
    // Recorded before the answer goes out, so a client holding its reply already finds the request
    // counted.
    std::lock_guard<std::mutex> lock(mu_);
    ++received_;
    if (!down) accepted_.push_back({data.substr(0, head_end), data.substr(head_end + 4, want)});
  }
  const std::string answer = down ? "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                    "Connection: close\r\n\r\n"
                                  : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: "
                                    "close\r\n\r\nok";
  (void)!::write(fd, answer.data(), answer.size());
}

}  // namespace mw::testing
