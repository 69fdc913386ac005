#include "platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace mw {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Internal Server Error";
  }
}

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

struct Connection {
  int fd = -1;
  Clock::time_point accepted;
  Clock::time_point deadline;  // for the head, then for the response
  std::string in{};
  std::string out{};  // the response while it is being sent
  size_t sent = 0;
  bool responding = false;
};

void CloseConnection(Connection& c) {
  ::close(c.fd);
  c.fd = -1;
}

// Takes what the socket has and, once the head is complete (or bad, or too long), makes
// the response and starts sending it. The connection is closed when the peer went away.
void ReadHead(Connection& c, const HttpServer::Handler& handler, const HttpServerOptions& options) {
  char buf[4096];
  const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    CloseConnection(c);
    return;
  }
  if (n < 0) return;
  c.in.append(buf, static_cast<size_t>(n));
  HttpRequestHead head;
  const HeadState state = ParseRequestHead(c.in, &head);
  HttpResponse response;
  if (state == HeadState::kComplete) {
    response = handler(head);
  } else if (state == HeadState::kBad) {
    response = HttpResponse{.status = 400, .body = "bad request\n"};
  } else if (c.in.size() > options.maxRequestBytes) {
    response = HttpResponse{.status = 431, .body = "request head too large\n"};
  } else {
    return;
  }
  std::string().swap(c.in);
  c.out = FormatHttpResponse(response);
  c.responding = true;
  c.deadline = Clock::now() + options.responseTimeout;
}

// Sends what the socket takes now; closes the connection once all is sent or on error.
void SendSome(Connection& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) CloseConnection(c);
      return;
    }
    c.sent += static_cast<size_t>(n);
  }
  ::shutdown(c.fd, SHUT_WR);
  CloseConnection(c);
}

// Makes room for one more connection: the one open longest without a complete head is
// looked at once more (its head may have arrived meanwhile) and, when it still has none,
// closed unanswered. False when every connection is already being answered.
bool EvictOne(std::vector<Connection>& conns, const HttpServer::Handler& handler,
              const HttpServerOptions& options) {
  for (;;) {
    Connection* oldest = nullptr;
    for (Connection& c : conns) {
      if (c.fd >= 0 && !c.responding && (oldest == nullptr || c.accepted < oldest->accepted)) {
        oldest = &c;
      }
    }
    if (oldest == nullptr) return false;
    ReadHead(*oldest, handler, options);
    if (oldest->fd < 0) return true;  // the peer had gone
    if (oldest->responding) {
      SendSome(*oldest);
      if (oldest->fd < 0) return true;
      continue;  // being answered now: look for another
    }
    CloseConnection(*oldest);
    return true;
  }
}

size_t OpenCount(const std::vector<Connection>& conns) {
  size_t open = 0;
  for (const Connection& c : conns) open += c.fd >= 0 ? 1 : 0;
  return open;
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  ListenAddress a;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error("want [IPV6]:PORT, as in [::1]:9469");
    }
    a.host = std::string(text.substr(1, close - 1));
    a.ipv6 = true;
    port_text = text.substr(close + 2);
    in6_addr v6;
    if (::inet_pton(AF_INET6, a.host.c_str(), &v6) != 1) {
      return Error("\"" + a.host + "\" is not a numeric IPv6 address");
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error("want ADDRESS:PORT, as in 127.0.0.1:9469");
    a.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    in_addr v4;
    if (a.host.find(':') != std::string::npos) {
      return Error("an IPv6 address needs brackets, as in [::1]:9469");
    }
    if (::inet_pton(AF_INET, a.host.c_str(), &v4) != 1) {
      return Error("\"" + a.host + "\" is not a numeric IPv4 address");
    }
  }
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 1 || port > 65535) {
    return Error("port \"" + std::string(port_text) + "\" is not a number from 1 to 65535");
  }
  a.port = static_cast<uint16_t>(port);
  return a;
}

HeadState ParseRequestHead(std::string_view data, HttpRequestHead* out) {
  const size_t line_end = data.find('\n');
  if (line_end == std::string_view::npos) {
    // Not waited for: a start that no method can have (a TLS handshake, binary noise).
    const std::string_view method = data.substr(0, data.find(' '));
    for (char c : method) {
      if (!IsTokenChar(c)) return HeadState::kBad;
    }
    return HeadState::kIncomplete;
  }
  std::string_view line = data.substr(0, line_end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return HeadState::kBad;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  for (char c : method) {
    if (!IsTokenChar(c)) return HeadState::kBad;
  }
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return HeadState::kBad;
  }
  if (!version.starts_with("HTTP/1.")) return HeadState::kBad;
  // The head ends at the first empty line after the request line.
  const std::string_view rest = data.substr(line_end + 1);
  const bool ended = rest.starts_with("\r\n") || rest.starts_with("\n") ||
                     rest.find("\n\r\n") != std::string_view::npos ||
                     rest.find("\n\n") != std::string_view::npos;
  if (!ended) return HeadState::kIncomplete;
  out->method = std::string(method);
  out->target = std::string(target);
  return HeadState::kComplete;
}

std::string FormatHttpResponse(const HttpResponse& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                    std::string(StatusText(r.status)) + "\r\nContent-Type: " + r.contentType +
                    "\r\nContent-Length: " + std::to_string(r.body.size()) +
                    "\r\nConnection: close\r\n";
  if (r.allowGetOnly) out += "Allow: GET\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const ListenAddress& address,
                                                       HttpServerOptions options) {
  const int family = address.ipv6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket", errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.ipv6) {
    // Only the IPv6 address given: "[::]" must not take IPv4 connections too.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(address.port);
    ::inet_pton(AF_INET6, address.host.c_str(), &sa.sin6_addr);
    std::memcpy(&ss, &sa, sizeof sa);
    len = sizeof sa;
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(address.port);
    ::inet_pton(AF_INET, address.host.c_str(), &sa.sin_addr);
    std::memcpy(&ss, &sa, sizeof sa);
    len = sizeof sa;
  }
  const std::string where = address.ipv6 ? "[" + address.host + "]:" + std::to_string(address.port)
                                         : address.host + ":" + std::to_string(address.port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    const int err = errno;
    ::close(fd);
    return SystemError("bind " + where, err);
  }
  if (::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    return SystemError("listen " + where, err);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  uint16_t port = address.port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    port = ntohs(address.ipv6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                              : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  }
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return SystemError("eventfd", err);
  }
  return std::unique_ptr<HttpServer>(new HttpServer(fd, wake, port, options));
}

HttpServer::~HttpServer() {
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void HttpServer::Stop() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void HttpServer::Run(const Handler& handler) {
  std::vector<Connection> conns{};
  conns.reserve(options_.maxConnections + 1);
  std::vector<pollfd> fds{};
  for (;;) {
    const Clock::time_point now = Clock::now();
    // Connections past their deadline are closed, whatever they were doing.
    for (Connection& c : conns) {
      if (c.fd >= 0 && now >= c.deadline) CloseConnection(c);
    }
    std::erase_if(conns, [](const Connection& c) { return c.fd < 0; });

    // At the limit a new connection displaces one still without its head; when all are
    // being answered, new ones wait in the listen queue until a slot is free.
    bool can_take = conns.size() < options_.maxConnections;
    for (const Connection& c : conns) can_take = can_take || !c.responding;
    fds.clear();
    fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    fds.push_back(pollfd{can_take ? listen_fd_ : -1, POLLIN, 0});
    Clock::time_point next = now + std::chrono::hours(1);
    for (const Connection& c : conns) {
      fds.push_back(pollfd{c.fd, static_cast<short>(c.responding ? POLLOUT : POLLIN), 0});
      next = std::min(next, c.deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (fds[0].revents != 0) return;  // Stop

    for (size_t i = 0; i < conns.size(); ++i) {
      Connection& c = conns[i];
      if (fds[i + 2].revents == 0 || c.fd < 0) continue;
      if (!c.responding) ReadHead(c, handler, options_);
      if (c.fd >= 0 && c.responding) SendSome(c);
    }

    if ((fds[1].revents & POLLIN) != 0) {
      // Every waiting connection is taken while there is room or one to displace. Each is
      // read at once: a scraper's head has usually arrived with it, and a connection being
      // answered is never displaced.
      for (;;) {
        const bool full = OpenCount(conns) >= options_.maxConnections;
        if (full && std::none_of(conns.begin(), conns.end(),
                                 [](const Connection& c) { return c.fd >= 0 && !c.responding; })) {
          break;  // the rest wait in the queue
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        // When the one to displace turns out to have sent its head meanwhile and nothing
        // else can go, the new one is kept all the same: one over the limit at most.
        if (full) EvictOne(conns, handler, options_);
        const Clock::time_point at = Clock::now();
        auto slot =
            std::find_if(conns.begin(), conns.end(), [](const Connection& c) { return c.fd < 0; });
        if (slot == conns.end()) slot = conns.insert(conns.end(), Connection{});
        *slot = Connection{.fd = fd, .accepted = at, .deadline = at + options_.headTimeout};
        ReadHead(*slot, handler, options_);
        if (slot->fd >= 0 && slot->responding) SendSome(*slot);
      }
    }
  }
}

}  // namespace mw
