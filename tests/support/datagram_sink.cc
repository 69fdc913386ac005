/*
 * Collects datagrams from a Unix socket and searches them by text. Entry polls through Drain and
 * keeps everything in seen, so later searches still find earlier datagrams. What a direct Drain
 * call returns is not added to seen.
 */
#include "support/datagram_sink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace mw::testing {

DatagramSink::DatagramSink(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  // Asks for 4 MiB, so that datagrams can queue up between two drains.
  int big = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
}

DatagramSink::~DatagramSink() { ::close(fd_); }

std::vector<std::string> DatagramSink::Drain() {
  std::vector<std::string> out;
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    // With MSG_DONTWAIT an empty queue is reported as an error too, which is the normal end of the
    // loop.
    if (n < 0) break;
    out.emplace_back(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

std::string DatagramSink::Entry(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (std::string& d : Drain()) seen.push_back(std::move(d));
    for (const std::string& d : seen) {
      if (d.find(needle) != std::string::npos) return d;
    }
    // Tested after the search, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace mw::testing
