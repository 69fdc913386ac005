/*
 * Turns blocked signals into numbers a thread can wait for. Open blocks the set and ties a
 * signalfd to it, the receiver owns that descriptor, and Wait reads one record at a time from it.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace mw {

Result<SignalReceiver> SignalReceiver::Open(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // Blocked first, since an unblocked signal would be delivered the usual way instead of waiting
  // for the read. pthread_sigmask returns its error rather than setting errno.
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return SystemError("pthread_sigmask", err);
  }
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return SystemError("signalfd", errno);
  return SignalReceiver(fd);
}

SignalReceiver::SignalReceiver(SignalReceiver&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

SignalReceiver::~SignalReceiver() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> SignalReceiver::Wait() {
  struct signalfd_siginfo info;
  while (true) {
    ssize_t n = ::read(fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    // A short read sets no errno, so EIO stands in for it.
    return SystemError("read signalfd", n < 0 ? errno : EIO);
  }
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

}  // namespace mw
