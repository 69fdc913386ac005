// A tiny HTTP server on 127.0.0.1 for end-to-end tests: a thread that accepts each
// request, records its body and answers 200, or 503 while "down".
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mw::testing {

class HttpSink {
 public:
  HttpSink();   // listening on an ephemeral port of 127.0.0.1
  ~HttpSink();  // stops the thread
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "/hook") const;
  void SetDown(bool down) { down_.store(down); }

  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };
  // Requests answered 200, in order.
  std::vector<Request> Accepted() const;
  // Requests of every kind, answered 200 or 503.
  size_t Received() const;

 private:
  void Serve();
  void Handle(int fd);

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> down_{false};
  mutable std::mutex mu_;
  std::vector<Request> accepted_;
  size_t received_ = 0;
  std::thread thread_;
};

}  // namespace mw::testing
