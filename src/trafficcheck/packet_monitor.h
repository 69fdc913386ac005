// The direct-SMTP packet monitor: one capture thread per active non-loopback interface,
// each reading from a raw packet socket whose kernel filter passes only SYNs to the
// watched ports, decoding each frame and handing it to the shared PacketInspector.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "finding/finding_sink.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/net_platform.h"
#include "trafficcheck/inspect.h"

namespace mw {

// Frames are read into a buffer of this size; longer frames are cut to it.
inline constexpr size_t kCaptureBufferSize = kCaptureSnapLength;
// A read error this many times in a row means it lasts: from then on every further read
// is preceded by a pause, and one record is written for the whole run of errors.
inline constexpr int kReadErrorsBeforePause = 10;
inline constexpr std::chrono::milliseconds kReadErrorPause{100};
// How often a capture thread asks its socket for frames the kernel dropped (checked when
// a frame arrives; each check is one system call).
inline constexpr std::chrono::seconds kKernelDropCheck{10};

// "listen packet 02:00:00:00:00:01: socket: operation not permitted".
std::string ListenErrorText(const NetInterface& nif, const Error& cause);

class PacketMonitor {
 public:
  // All references must outlive the monitor. `inspection.ports` are the watched ports,
  // in the kernel filter and in the inspection alike.
  PacketMonitor(Logger& logger, FindingSink& sink, Clock& clock, NetPlatform platform,
                PacketInspector::Options inspection = PacketInspector::Options());

  // Enumerates the interfaces once, captures every one that is up and not loopback on a
  // thread of its own, and returns when every capture thread has ended.
  void Run();

  // Makes each capture loop end before its next read. The service never calls it (its
  // capture runs for the life of the process); tests with scripted sockets do.
  void RequestStop() { stop_.store(true, std::memory_order_relaxed); }

 private:
  void captureInterface(const NetInterface& nif, PacketInspector& inspector);

  Logger& logger_;
  FindingSink& sink_;
  Clock& clock_;
  NetPlatform platform_;
  const PacketInspector::Options inspection_;
  const std::vector<BpfInstruction> filter_;
  std::atomic<bool> stop_{false};
};

}  // namespace mw
