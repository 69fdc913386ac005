// Judging decoded frames: a TCP SYN to a watched port (25 unless configured otherwise)
// between non-loopback addresses is taken as an SMTP connection opened directly by a
// process on this host. Its socket is looked up by the exact connection, its owner
// named, and, unless it is a system account, alerted, its process named and the finding
// stored.
//
// The work is split in three:
//  - On the capture thread (inspectPacket): the pure tests, then at once the first
//    look-up of the socket over socket diagnostics, one request to the kernel that
//    costs microseconds whatever the number of sockets. An outgoing SYN's socket exists
//    when the frame is captured, so this look finds it even when the far side refuses
//    the connection a moment later (after which the socket is gone from the kernel's
//    tables). Then the attempt is queued; the capture thread never waits for more.
//  - On a pool of workers: naming the account, deciding finding/repeat/counted
//    (AttemptLedger), naming the process that holds the socket, the records and the row.
//    An attempt whose socket was not found is looked up once more 50 ms after its SYN.
//    When socket diagnostics are refused, both looks read /proc/net/tcp* here instead.
//  - On one timer thread: moving attempts whose 50 ms are over back to the workers, and
//    writing the summary of an account's counted attempts when its minute ends.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/metrics.h"
#include "common/thread_annotations.h"
#include "finding/finding_sink.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/proc_files.h"
#include "platform/processes.h"
#include "platform/sock_diag.h"
#include "platform/user_db.h"
#include "trafficcheck/attempt_ledger.h"
#include "trafficcheck/frame_decoder.h"

namespace mw {

// Accounts whose direct SMTP connections are expected (the mail system, the panels).
// Compared on the whole name, byte for byte.
inline constexpr std::array<std::string_view, 7> systemUsers = {
    "root", "exim", "mailnull", "webuzo", "cpanel", "nobody", "mail"};
bool IsSystemUser(std::string_view name);

inline constexpr uint16_t kSmtpPort = 25;
inline constexpr std::chrono::milliseconds kInspectionPause{50};
// The timeinterval of every direct-SMTP row. Such a finding is one connection attempt,
// not a rate that reached a threshold, so its interval says that and nothing else.
inline constexpr std::string_view kDirectSmtpInterval = "per attempt";
// Longest process texts written, in bytes before escaping; longer ones are cut and end
// in "...".
inline constexpr size_t kMaxPathText = 1024;
inline constexpr size_t kMaxCommandText = 512;

// The destination ports whose SYNs are judged.
class WatchedPorts {
 public:
  explicit WatchedPorts(std::span<const uint16_t> ports) {
    for (uint16_t p : ports) set_.set(p);
  }
  bool contains(uint16_t port) const { return set_.test(port); }

 private:
  std::bitset<65536> set_;
};

// A frame that passed the pure tests.
struct SmtpAttempt {
  std::array<uint8_t, 16> src{};  // IPv6 form; addresses of an IPv4 layer IPv4-mapped
  std::array<uint8_t, 16> dst{};
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
};

// The pure tests: the first IPv4 layer's addresses, else the first IPv6 layer's; neither
// address text "127.0.0.1" nor "::1"; a TCP layer with a watched destination port and
// SYN set (ACK not examined). nullopt when any test fails.
std::optional<SmtpAttempt> smtpAttemptOf(const DecodedFrame& frame, const WatchedPorts& ports);

// `raw` cut to `max` bytes (then "..." follows), with '\\' and '"' escaped by a
// backslash and control bytes (below 0x20, and 0x7F) written as \xNN: safe inside a
// double-quoted field of a one-line record.
std::string EscapeForLog(std::string_view raw, size_t max);

// The record of an account's attempts counted, not stored, in one minute.
void WriteFloodSummary(Logger& logger, std::string_view name, const FloodSummary& s);

// The platform pieces the inspection uses.
struct InspectionPlatform {
  ProcFiles& proc;
  UserDatabase& users;
  SocketDiag& diag;
  ProcessTable& processes;
};

class PacketInspector {
 public:
  struct Options {
    size_t workers = 4;
    // Attempts waiting for a worker or for their second look. When the queue is full, a
    // passing frame is dropped without inspection (the capture thread never waits); the
    // number dropped is written to the service log, at most once every 10 seconds.
    size_t queue_capacity = 4096;
    std::vector<uint16_t> ports = {kSmtpPort};
    // Counts SYNs inspected and dropped, and frames captured (null: none); must outlive
    // the inspector and the monitor.
    ServiceMetrics* metrics = nullptr;
  };

  // All references must outlive the inspector. Starts the workers and the timer.
  PacketInspector(Logger& logger, FindingSink& sink, Clock& clock, InspectionPlatform platform,
                  Options options);
  // Calls Finish().
  ~PacketInspector();
  PacketInspector(const PacketInspector&) = delete;
  PacketInspector& operator=(const PacketInspector&) = delete;

  // Runs the pure tests and the first socket look-up on the calling thread and queues a
  // passing frame. Never waits for a worker. Any thread.
  void inspectPacket(const DecodedFrame& frame);

  // Finishes every queued inspection and every pending summary (waiting for their times
  // on the clock), then stops and joins the threads. No frame may be handed over
  // afterwards. Idempotent.
  void Finish();

 private:
  struct Pending {
    MonoTime seen;  // when the SYN was judged
    MonoTime due;
    SmtpAttempt attempt;
    std::optional<SocketOwner> owner;
    int looks = 0;  // socket look-ups made so far
  };
  struct LaterDue {
    bool operator()(const Pending& a, const Pending& b) const { return a.due > b.due; }
  };

  void WorkerLoop();
  void TimerLoop();
  void ReportDrops();
  // A worker's part for one attempt: the look-ups still due, then Report.
  void Handle(Pending p);
  // The owner is known: name, ledger, process, records and row. `seen` is when the SYN
  // was judged: the ledger counts attempts by their own time, not by when a worker got
  // to them.
  void Report(const SmtpAttempt& attempt, const SocketOwner& owner, MonoTime seen);
  void WriteSummary(const FloodSummary& s);
  std::string AccountName(int64_t uid);

  Logger& logger_;
  FindingSink& sink_;
  Clock& clock_;
  InspectionPlatform platform_;
  const Options options_;
  const WatchedPorts ports_;

  Mutex mu_;
  std::condition_variable_any work_cv_;   // ready_ got an entry, or the timer ended
  std::condition_variable_any timer_cv_;  // waiting_ or the ledger got something to time
  std::deque<Pending> ready_ MW_GUARDED_BY(mu_);
  std::priority_queue<Pending, std::vector<Pending>, LaterDue> waiting_ MW_GUARDED_BY(mu_);
  size_t in_flight_ MW_GUARDED_BY(mu_) = 0;  // entries taken by workers and not yet handled
  AttemptLedger ledger_ MW_GUARDED_BY(mu_);
  uint64_t dropped_ MW_GUARDED_BY(mu_) = 0;
  std::optional<MonoTime> last_drop_record_ MW_GUARDED_BY(mu_);
  bool stopping_ MW_GUARDED_BY(mu_) = false;
  bool timer_done_ MW_GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
  std::thread timer_;
};

}  // namespace mw
