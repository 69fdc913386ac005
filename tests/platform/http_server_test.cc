// The small HTTP server: addresses it accepts, request heads, and a real server on
// loopback: one answer per connection, a head too long refused, a client that sends
// nothing or sends its head slowly neither blocks another client nor keeps its
// connection, and clients holding every slot never keep a scraper out.
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace mw {
namespace {

TEST(ListenAddressTest, NumericAddressAndPortOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
    bool ipv6;
  } cases[] = {
      {"127.0.0.1:9469", true, "127.0.0.1", 9469, false},
      {"0.0.0.0:1", true, "0.0.0.0", 1, false},
      {"[::1]:9469", true, "::1", 9469, true},
      {"[2001:db8::5]:65535", true, "2001:db8::5", 65535, true},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"127.0.0.1:0", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:94a", false, "", 0, false},
      {"127.0.0.1:+94", false, "", 0, false},
      {"localhost:9469", false, "", 0, false},
      {"::1:9469", false, "", 0, false},
      {"[::1]9469", false, "", 0, false},
      {"[::1]", false, "", 0, false},
      {"[127.0.0.1]:9469", false, "", 0, false},
      {"[fe80::1%eth0]:9469", false, "", 0, false},
      {"127.1:9469", false, "", 0, false},
      {" 127.0.0.1:9469", false, "", 0, false},
      {"", false, "", 0, false},
  };
  for (const Case& c : cases) {
    Result<ListenAddress> a = ParseListenAddress(c.text);
    ASSERT_EQ(a.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a.value().host, c.host) << c.text;
    EXPECT_EQ(a.value().port, c.port) << c.text;
    EXPECT_EQ(a.value().ipv6, c.ipv6) << c.text;
  }
}

TEST(RequestHeadTest, CompleteOnlyAtTheBlankLine) {
  struct Case {
    const char* data;
    HeadState state;
    const char* method;
    const char* target;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", HeadState::kComplete, "GET", "/metrics"},
      {"GET /metrics HTTP/1.0\r\n\r\n", HeadState::kComplete, "GET", "/metrics"},
      {"GET /a?b=c HTTP/1.1\nHost: x\n\n", HeadState::kComplete, "GET", "/a?b=c"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", HeadState::kIncomplete, "", ""},
      {"GET /metrics HTTP/1.1", HeadState::kIncomplete, "", ""},
      {"", HeadState::kIncomplete, "", ""},
      {"GET /metrics\r\n\r\n", HeadState::kBad, "", ""},
      {"GET  /metrics HTTP/1.1\r\n\r\n", HeadState::kBad, "", ""},
      {" GET /metrics HTTP/1.1\r\n\r\n", HeadState::kBad, "", ""},
      {"G(T /metrics HTTP/1.1\r\n\r\n", HeadState::kBad, "", ""},
      {"GET /met\x01rics HTTP/1.1\r\n\r\n", HeadState::kBad, "", ""},
      {"GET /metrics SMTP/1.1\r\n\r\n", HeadState::kBad, "", ""},
      {"\x16\x03\x01\x02\x05\x01", HeadState::kBad, "", ""},  // TLS, before any line feed
      {"GE", HeadState::kIncomplete, "", ""},
  };
  for (const Case& c : cases) {
    HttpRequestHead head;
    EXPECT_EQ(ParseRequestHead(c.data, &head), c.state) << c.data;
    EXPECT_EQ(head.method, c.method) << c.data;
    EXPECT_EQ(head.target, c.target) << c.data;
  }
}

// A client connection to the test server, reading with a 10 s safety timeout.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // True when the server neither answered nor closed within `ms`.
  bool OpenFor(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }
  void Send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Everything until the server closes (or the safety timeout, marked "TIMEOUT").
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EAGAIN) return out + "TIMEOUT";
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ServerThread {
 public:
  explicit ServerThread(HttpServerOptions options) {
    Result<std::unique_ptr<HttpServer>> s =
        HttpServer::Listen(ListenAddress{"127.0.0.1", 0, false}, options);
    EXPECT_TRUE(s.ok()) << s.error().text();
    if (!s.ok()) return;
    server_ = std::move(s).value();
    thread_ = std::thread([this] {
      server_->Run([](const HttpRequestHead& head) {
        return HttpResponse{.status = head.target == "/big" ? 200 : 404,
                            .body = head.target == "/big" ? std::string(1 << 20, 'x')
                                                          : head.method + " " + head.target};
      });
    });
  }
  ~ServerThread() {
    if (!server_) return;
    server_->Stop();
    thread_.join();
  }
  uint16_t port() const { return server_ ? server_->Port() : 0; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST(HttpServerTest, AnswersEachRequestOnceAndCloses) {
  ServerThread server(HttpServerOptions{});
  ASSERT_NE(server.port(), 0);
  {
    Client c(server.port());
    ASSERT_TRUE(c.connected());
    // The head may arrive in pieces.
    c.Send("GET /x HT");
    c.Send("TP/1.1\r\nHost: a\r\n\r\n");
    const std::string r = c.ReadAll();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 404 Not Found\r\n")) << r;
    EXPECT_NE(r.find("Content-Length: 6\r\n"), std::string::npos);
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(r.ends_with("\r\n\r\nGET /x")) << r;
  }
  {
    // A response larger than the socket takes at once is sent whole.
    Client c(server.port());
    c.Send("GET /big HTTP/1.0\r\n\r\n");
    const std::string r = c.ReadAll();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(r.size() - r.find("\r\n\r\n") - 4, size_t{1} << 20);
  }
  {
    Client c(server.port());
    c.Send("BREW /pot HTCPCP/1.0\r\n\r\n");
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  }
}

TEST(HttpServerTest, LongHeadsAndSilentClientsAreCutOff) {
  ServerThread server(HttpServerOptions{.maxRequestBytes = 1024,
                                        .headTimeout = std::chrono::milliseconds(1000),
                                        .maxConnections = 4});
  ASSERT_NE(server.port(), 0);
  {
    Client c(server.port());
    c.Send("GET /x HTTP/1.1\r\n");
    c.Send("X-Fill: " + std::string(2000, 'a') + "\r\n");
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 431 "));
  }
  // A client that connects and sends nothing: another is served meanwhile, and the silent
  // one is closed without an answer once its time is up.
  Client silent(server.port());
  ASSERT_TRUE(silent.connected());
  {
    Client c(server.port());
    c.Send("GET /y HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(c.ReadAll().ends_with("GET /y"));
  }
  EXPECT_EQ(silent.ReadAll(), "");
  // A client that keeps sending header lines is cut off all the same once the head's
  // time is up.
  Client trickle(server.port());
  trickle.Send("GET /t HTTP/1.1\r\n");
  bool cut = false;
  for (int i = 0; i < 40 && !cut; ++i) {  // 40 x 100 ms, well past the 1 s for the head
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cut = ::send(trickle.fd(), "X-A: b\r\n", 8, MSG_NOSIGNAL) < 0;
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(trickle.ReadAll(), "");
}

// At the connection limit a new client displaces the one that has waited longest for its
// head; the others keep their connections.
TEST(HttpServerTest, NewClientDisplacesTheOldestIncompleteHead) {
  ServerThread server(
      HttpServerOptions{.headTimeout = std::chrono::seconds(60), .maxConnections = 4});
  ASSERT_NE(server.port(), 0);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {  // accepted in this order: the listen queue is first in, first out
    held.push_back(std::make_unique<Client>(server.port()));
    held.back()->Send("GET /h HTTP/1.1\r\n");
  }
  Client extra(server.port());
  extra.Send("GET /e HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(extra.ReadAll().ends_with("GET /e"));
  EXPECT_EQ(held[0]->ReadAll(), "");  // closed unanswered at once, not after 60 s
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(held[i]->OpenFor(200)) << i;
  // A head completed late is still answered.
  held[3]->Send("\r\n");
  EXPECT_TRUE(held[3]->ReadAll().ends_with("GET /h"));
}

// The failure seen in the field: many connections that each send one header line a second
// held every slot, and most scrapes were refused. Here 32 such clients (on a quarter of
// the time scale: a line every 250 ms, 500 ms for a head), reconnecting as soon as they
// are dropped, against a limit of 16, while a scraper asks 40 times: every scrape is
// answered.
TEST(HttpServerTest, SlowHeadersNeverStarveAScrape) {
  ServerThread server(
      HttpServerOptions{.headTimeout = std::chrono::milliseconds(500), .maxConnections = 16});
  ASSERT_NE(server.port(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> dropped{0};
  std::thread slow([&] {
    std::vector<std::unique_ptr<Client>> conns;
    for (int i = 0; i < 32; ++i) {
      conns.push_back(std::make_unique<Client>(server.port()));
      conns.back()->Send("GET /slow HTTP/1.1\r\n");
    }
    int line = 0;
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      ++line;
      for (auto& c : conns) {
        const std::string header = "X-Line-" + std::to_string(line) + ": a\r\n";
        if (::send(c->fd(), header.data(), header.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 ||
            !c->OpenFor(0)) {
          ++dropped;
          c = std::make_unique<Client>(server.port());
          ::send(c->fd(), "GET /slow HTTP/1.1\r\n", 19, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every slot taken
  int answered = 0;
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 40; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Client scrape(server.port());
    if (scrape.connected()) scrape.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    if (scrape.ReadAll().ends_with("GET /metrics")) ++answered;
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  slow.join();
  EXPECT_EQ(answered, 40);
  EXPECT_GT(dropped.load(), 32);  // the slow clients were indeed cut off, again and again
  std::printf(
      "40 scrapes against 32 slow-header clients: %d answered, slowest %lld ms, "
      "%d slow connections dropped\n",
      answered, static_cast<long long>(slowest.count()), dropped.load());
}

}  // namespace
}  // namespace mw
