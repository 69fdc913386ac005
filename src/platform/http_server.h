// A small HTTP/1.x server for one purpose: answering a scraper's GET. One thread polls the
// listening socket and every connection; each connection gets one response and is closed.
// A request head is bounded in size and in time (from accept to its blank line), and the
// response in time; at the connection limit a new connection displaces the one open
// longest without a complete head. So slow or hostile clients hold nothing for long,
// never block another, and cannot keep a scraper out by holding every slot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mw {

// A numeric address and port to listen on: "127.0.0.1:9469", "[::1]:9469", "0.0.0.0:9469".
struct ListenAddress {
  std::string host{};  // the address without brackets
  uint16_t port = 0;
  bool ipv6 = false;
};

// Reads "IPV4:PORT" or "[IPV6]:PORT" (numeric addresses only, port 1-65535; a scoped
// IPv6 address such as "[fe80::1%eth0]" is refused). Errors say what is wrong.
Result<ListenAddress> ParseListenAddress(std::string_view text);

struct HttpRequestHead {
  std::string method{};
  std::string target{};  // as sent: "/metrics", "/metrics?x=1"
};

enum class HeadState { kIncomplete, kComplete, kBad };

// Looks at the bytes received so far: complete once the blank line that ends the head has
// arrived (CRLF or bare LF line ends); bad when the request line is not
// "METHOD TARGET HTTP/x.y".
HeadState ParseRequestHead(std::string_view data, HttpRequestHead* out);

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body{};
  bool allowGetOnly = false;  // adds "Allow: GET" (a 405 answer)
};

// The status line, headers and body as sent (HTTP/1.1, Connection: close).
std::string FormatHttpResponse(const HttpResponse& response);

struct HttpServerOptions {
  size_t maxRequestBytes = 8192;  // a longer head gets 431 and the connection is closed
  // From accept to the blank line that ends the head; then the connection is closed
  // unanswered, however steadily it was still sending.
  std::chrono::milliseconds headTimeout{2000};
  // From the complete head to the response's last byte taken by the socket.
  std::chrono::milliseconds responseTimeout{5000};
  // Open connections at most. Beyond it a new connection displaces the one open longest
  // without a complete head (closed unanswered); when every one is being answered, new
  // ones wait in the listen queue.
  size_t maxConnections = 16;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequestHead&)>;

  // Binds to exactly `address` (port 0: one the kernel picks) and listens.
  static Result<std::unique_ptr<HttpServer>> Listen(const ListenAddress& address,
                                                    HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves until Stop, calling `handler` on this thread for each complete request head.
  void Run(const Handler& handler);
  // Any thread: Run returns soon after.
  void Stop();
  // The bound port.
  uint16_t Port() const { return port_; }

 private:
  HttpServer(int listen_fd, int wake_fd, uint16_t port, HttpServerOptions options)
      : listen_fd_(listen_fd), wake_fd_(wake_fd), port_(port), options_(options) {}

  int listen_fd_;
  int wake_fd_;  // an eventfd that Stop writes to
  uint16_t port_;
  HttpServerOptions options_;
};

}  // namespace mw
