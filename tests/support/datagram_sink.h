// A datagram socket bound at a path, as journald's and systemd's notify sockets are: the
// end-to-end tests read what the service sends there (journal entries, READY=1, ...).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace mw::testing {

class DatagramSink {
 public:
  // Binds at `path`, creating its directory.
  explicit DatagramSink(const std::string& path);
  ~DatagramSink();
  DatagramSink(const DatagramSink&) = delete;
  DatagramSink& operator=(const DatagramSink&) = delete;

  // Every datagram received since the last call.
  std::vector<std::string> Drain();
  // Waits until some datagram received so far contains `needle`; keeps them all.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    return !Entry(needle, timeout).empty();
  }
  // The first datagram received that contains `needle`, waiting for it; empty if none came.
  std::string Entry(const std::string& needle, std::chrono::milliseconds timeout);

  std::vector<std::string> seen;

 private:
  int fd_ = -1;
};

}  // namespace mw::testing
