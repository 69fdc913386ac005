/*
 * Runs the capture side of the monitor. Run starts the capture threads and joins them, while the
 * one PacketInspector they feed lives on its stack. Each thread keeps its own socket, buffer and
 * error count in captureInterface; the filter, the options and the stop flag are shared. A failure
 * on one interface ends or slows that thread alone.
 */
#include "trafficcheck/packet_monitor.h"

#include <fmt/format.h>

#include <array>
#include <thread>

#include "trafficcheck/frame_decoder.h"
#include "trafficcheck/syn_filter.h"

namespace mw {

std::string ListenErrorText(const NetInterface& nif, const Error& cause) {
  std::string prefix = "listen packet ";
  for (size_t i = 0; i < nif.hw_addr.size(); ++i) {
    if (i > 0) prefix += ':';
    fmt::format_to(std::back_inserter(prefix), "{:02x}", nif.hw_addr[i]);
  }
  return Wrap(prefix, cause).text();
}

// `filter_` is built from the member `inspection_`, because the parameter has been moved from by
// then. This relies on `inspection_` being declared before `filter_` in the class.
PacketMonitor::PacketMonitor(Logger& logger, FindingSink& sink, Clock& clock, NetPlatform platform,
                             PacketInspector::Options inspection)
    : logger_(logger),
      sink_(sink),
      clock_(clock),
      platform_(platform),
      inspection_(std::move(inspection)),
      filter_(BuildSynFilter(inspection_.ports)) {}

void PacketMonitor::Run() {
  Result<std::vector<NetInterface>> interfaces = platform_.interfaces.List();
  if (!interfaces.ok()) {
    logger_.Printf(Severity::kError, "[ZorizedEdu] Error getting interfaces: {}",
                   interfaces.error().text());
    return;
  }

  // Declared before the threads that use it, so it outlives them; its destructor finishes
  // the inspections still queued.
  PacketInspector inspector(
      logger_, sink_, clock_,
      InspectionPlatform{platform_.proc, platform_.users, platform_.diag, platform_.processes},
      inspection_);
  std::vector<std::thread> captures;
  for (const NetInterface& nif : interfaces.value()) {
    if (nif.loopback || !nif.up) continue;
    // `nif` is copied into the thread; the inspector is shared by reference, which holds because
    // Run joins the threads before it leaves.
    captures.emplace_back([this, nif, &inspector] { captureInterface(nif, inspector); });
  }
  logger_.Println("[ZorizedEdu] Started pure-Go monitoring on all active interfaces...");
  for (std::thread& t : captures) t.join();
}

void PacketMonitor::captureInterface(const NetInterface& nif, PacketInspector& inspector) {
  Result<std::unique_ptr<PacketSocket>> opened = platform_.sockets.Open(nif, filter_);
  if (!opened.ok()) {
    logger_.Printf(Severity::kWarning, "[ZorizedEdu] Failed to listen on {}: {}", nif.name,
                   ListenErrorText(nif, opened.error()));
    return;
  }
  PacketSocket& socket = *opened.value();

  // One buffer and one decoded frame per capture thread, reused for every frame: the
  // decoded frame holds copies of the few values the inspection needs.
  std::array<uint8_t, kCaptureBufferSize> buffer;
  DecodedFrame frame;
  int errors_in_row = 0;
  MonoTime last_drop_check = clock_.Now();
  while (!stop_.load(std::memory_order_relaxed)) {
    Result<size_t> n = socket.Read(buffer);
    if (!n.ok()) {
      // A lasting error (the socket's device gone wrong) must not spin a core.
      if (++errors_in_row >= kReadErrorsBeforePause) {
        if (errors_in_row == kReadErrorsBeforePause) {
          logger_.Printf(
              Severity::kWarning,
              "[ZorizedEdu] Reading from {} keeps failing ({}): pausing {} ms before each read "
              "until one succeeds",
              nif.name, n.error().text(), kReadErrorPause.count());
        }
        clock_.SleepUntil(clock_.Now() + kReadErrorPause);
      }
      continue;
    }
    errors_in_row = 0;
    if (inspection_.metrics != nullptr) inspection_.metrics->framesCaptured.Add();
    if (clock_.Now() - last_drop_check >= kKernelDropCheck) {
      last_drop_check = clock_.Now();
      Result<uint64_t> drops = socket.TakeDrops();
      // A failed query is passed over without a record; as the check time has already moved on,
      // the next try comes at least 10 seconds later.
      if (drops.ok() && drops.value() > 0) {
        if (inspection_.metrics != nullptr) {
          inspection_.metrics->synsDropped.Add({"kernel"}, drops.value());
        }
        logger_.Printf(
            Severity::kWarning,
            "[ZorizedEdu] Capture queue of {} full: {} SYN frames dropped by the kernel before "
            "inspection",
            nif.name, drops.value());
      }
    }
    // Limited to the bytes just read, since the rest of the buffer may still hold an earlier,
    // longer frame.
    DecodeFrame(std::span<const uint8_t>(buffer.data(), n.value()), frame);
    // The inspector's own port test is needed: with more than kMaxFilteredPorts ports the kernel
    // filter does not compare ports.
    inspector.inspectPacket(frame);
  }
}

}  // namespace mw
