// Signal seam. The service handles SIGTERM, SIGINT and SIGHUP synchronously: they are
// blocked in every thread (the mask is set before the first thread starts, and threads
// inherit it) and read one at a time from a signalfd by the thread that waits for them.
#pragma once

#include <initializer_list>

#include "common/result.h"

namespace mw {

class SignalReceiver {
 public:
  // Blocks `signals` in the calling thread, and in every thread it starts afterwards,
  // and opens a signalfd for them.
  static Result<SignalReceiver> Open(std::initializer_list<int> signals);
  SignalReceiver(SignalReceiver&& other) noexcept;
  SignalReceiver& operator=(SignalReceiver&&) = delete;
  SignalReceiver(const SignalReceiver&) = delete;
  ~SignalReceiver();

  // Waits for the next of the signals and returns its number.
  Result<int> Wait();

 private:
  explicit SignalReceiver(int fd) : fd_(fd) {}
  int fd_;
};

// The signal's conventional name ("SIGTERM"), or "signal <n>".
const char* SignalName(int signal);

}  // namespace mw
