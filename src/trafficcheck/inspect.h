// Judging decoded frames: a TCP SYN to port 25 between non-loopback addresses is taken as
// an SMTP connection opened directly by a process on this host; its owner is looked up
// in the socket tables and, unless it is a system account, alerted and stored.
//
// The per-frame work is split in two. The pure tests (which layers, loopback texts, SYN
// to 25) run on the capture thread inside inspectPacket and cost nanoseconds. Only frames
// that pass them are queued; a small pool of workers waits out the 50 ms pause of each
// (a queue ordered by due time, not a sleeping thread per frame), then looks up the owner
// and reports. The capture thread never waits for a lookup.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "platform/clock.h"
#include "platform/proc_files.h"
#include "platform/user_db.h"
#include "report/finding_sink.h"
#include "trafficcheck/frame_decoder.h"

namespace mw {

// Accounts whose direct SMTP connections are expected (the mail system, the panels).
// Compared on the whole name, byte for byte.
inline constexpr std::array<std::string_view, 7> systemUsers = {
    "root", "exim", "mailnull", "webuzo", "cpanel", "nobody", "mail"};
bool IsSystemUser(std::string_view name);

inline constexpr uint16_t kSmtpPort = 25;
inline constexpr std::chrono::milliseconds kInspectionPause{50};

// A frame that passed the pure tests.
struct SmtpAttempt {
  std::array<uint8_t, 16> src{};  // IPv6 form; addresses of an IPv4 layer IPv4-mapped
  std::array<uint8_t, 16> dst{};
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
};

// The pure tests: the first IPv4 layer's addresses, else the first IPv6 layer's; neither
// address text "127.0.0.1" nor "::1"; a TCP layer with destination port 25 and SYN set
// (ACK not examined). nullopt when any test fails.
std::optional<SmtpAttempt> smtpAttemptOf(const DecodedFrame& frame);

class PacketInspector {
 public:
  struct Options {
    size_t workers = 4;
    // Frames waiting for their pause or a worker. When the queue is full, a passing
    // frame is dropped without inspection (the capture thread never waits); the number
    // dropped is written to the service log, at most once every 10 seconds.
    size_t queue_capacity = 4096;
  };

  // All references must outlive the inspector. Starts the workers.
  PacketInspector(Logger& logger, FindingSink& sink, Clock& clock, ProcFiles& proc,
                  UserDatabase& users, Options options);
  PacketInspector(Logger& logger, FindingSink& sink, Clock& clock, ProcFiles& proc,
                  UserDatabase& users)
      : PacketInspector(logger, sink, clock, proc, users, Options()) {}
  // Calls Finish().
  ~PacketInspector();
  PacketInspector(const PacketInspector&) = delete;
  PacketInspector& operator=(const PacketInspector&) = delete;

  // Runs the pure tests on the calling thread and queues a passing frame for its pause,
  // lookup and report. Never blocks on a lookup. Any thread.
  void inspectPacket(const DecodedFrame& frame);

  // Finishes every queued inspection, then stops and joins the workers. No frame may be
  // handed over afterwards. Idempotent.
  void Finish();

 private:
  struct Pending {
    MonoTime due;
    SmtpAttempt attempt;
  };

  void WorkerLoop();
  void ReportDrops();

  // The lookup and report for one attempt whose pause is over: the owner's UID from the
  // socket tables (nothing when not found), the account name ("unknown" when the lookup
  // fails), nothing for a system account, else the alert record and the finding.
  void Report(const SmtpAttempt& attempt);

  Logger& logger_;
  FindingSink& sink_;
  Clock& clock_;
  ProcFiles& proc_;
  UserDatabase& users_;
  const Options options_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by due time: every entry gets Now() + the pause, taken under mu_ from a
  // monotonic clock, so appending keeps the order.
  std::deque<Pending> queue_;                 // guarded by mu_
  uint64_t dropped_ = 0;                      // guarded by mu_
  std::optional<MonoTime> last_drop_record_;  // guarded by mu_
  bool stopping_ = false;                     // guarded by mu_
  std::vector<std::thread> workers_;
};

}  // namespace mw
