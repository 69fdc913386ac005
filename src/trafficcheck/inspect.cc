/*
 * Finds the local account behind each outgoing SYN to a watched port and reports it. inspectPacket
 * filters frames on the caller's thread, asks the kernel once for the socket and queues the
 * attempt in ready_ or, for a second look, in waiting_. TimerLoop moves due attempts to ready_ and
 * writes the flood summaries; the workers take them through Handle to Report, where the ledger
 * decides whether a finding is logged and stored. mu_ guards the queues, the counters and the
 * ledger, and is released for lookups and output.
 */
#include "trafficcheck/inspect.h"

#include <algorithm>
#include <string>

#include "trafficcheck/address_text.h"
#include "trafficcheck/net_tcp.h"

namespace mw {

namespace {

constexpr std::array<uint8_t, 16> kMappedLoopback4 = {0, 0, 0,    0,    0,   0, 0, 0,
                                                      0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The address texts "127.0.0.1" and "::1" belong to exactly these two IPv6-form
// addresses (the IPv4 one stands for both 127.0.0.1 and ::ffff:127.0.0.1), so the text
// test is made on the bytes without formatting every frame's addresses.
bool IsLoopbackText(const std::array<uint8_t, 16>& addr) {
  return addr == kMappedLoopback4 || addr == kLoopback6;
}

constexpr std::chrono::seconds kDropRecordInterval{10};

// The sender of the SYN is taken as the local end, since the socket sought is that of an outgoing
// connection.
TcpConnection ConnectionOf(const SmtpAttempt& a) {
  return TcpConnection{
      .local = a.src, .remote = a.dst, .local_port = a.src_port, .remote_port = a.dst_port};
}

// The arguments of a command line, NUL-separated as /proc gives them, joined by spaces.
std::string JoinArguments(std::string_view cmdline) {
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  std::string out(cmdline);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

}  // namespace

bool IsSystemUser(std::string_view name) {
  return std::find(systemUsers.begin(), systemUsers.end(), name) != systemUsers.end();
}

std::optional<SmtpAttempt> smtpAttemptOf(const DecodedFrame& frame, const WatchedPorts& ports) {
  // The order of the tests does not matter (each only stops); the cheapest, which
  // rejects nearly every frame, comes first.
  const TcpLayer* tcp = frame.FirstTcp();
  // The port is matched as the destination, so a mail server's SYN-ACK, which carries that port as
  // its source, normally stops here.
  if (tcp == nullptr || !ports.contains(tcp->dst_port) || !tcp->syn()) return std::nullopt;
  SmtpAttempt a;
  if (const IPv4Layer* v4 = frame.FirstIPv4()) {
    a.src = MapIPv4(v4->src);
    a.dst = MapIPv4(v4->dst);
  } else if (const IPv6Layer* v6 = frame.FirstIPv6()) {
    a.src = v6->src;
    a.dst = v6->dst;
  } else {
    return std::nullopt;
  }
  if (IsLoopbackText(a.src) || IsLoopbackText(a.dst)) return std::nullopt;
  a.src_port = tcp->src_port;
  a.dst_port = tcp->dst_port;
  return a;
}

std::string EscapeForLog(std::string_view raw, size_t max) {
  // The limit applies to the raw bytes. A control byte grows to four characters (a newline becomes
  // \x0a), so the result can be up to four times max, plus the three dots.
  const bool cut = raw.size() > max;
  if (cut) raw = raw.substr(0, max);
  std::string out;
  out.reserve(raw.size() + 3);
  for (char ch : raw) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control-character
    // test below; as unsigned they are copied unchanged, which keeps UTF-8 text readable.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  if (cut) out.append("...");
  return out;
}

PacketInspector::PacketInspector(Logger& logger, FindingSink& sink, Clock& clock,
                                 InspectionPlatform platform, Options options)
    : logger_(logger),
      sink_(sink),
      clock_(clock),
      platform_(platform),
      options_(std::move(options)),
      ports_(options_.ports) {
  // At least one worker runs even if the option is 0, as otherwise nothing would empty ready_. The
  // threads start in the constructor's body, when every member they use has been constructed.
  const size_t n = std::max<size_t>(options_.workers, 1);
  workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  timer_ = std::thread([this] { TimerLoop(); });
}

PacketInspector::~PacketInspector() { Finish(); }

void PacketInspector::Finish() {
  {
    MutexLock lock(mu_);
    // Set under the lock so that the timer cannot check the flag, miss this change and then sleep
    // through the notification.
    stopping_ = true;
  }
  timer_cv_.notify_all();
  work_cv_.notify_all();
  // The timer is joined first, since the workers leave only after it has set timer_done_. The
  // joinable tests allow a second call, such as the destructor's after an explicit Finish.
  if (timer_.joinable()) timer_.join();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void PacketInspector::inspectPacket(const DecodedFrame& frame) {
  std::optional<SmtpAttempt> attempt = smtpAttemptOf(frame, ports_);
  if (!attempt) return;
  if (options_.metrics != nullptr) options_.metrics->synsInspected.Add();
  const MonoTime now = clock_.Now();
  Pending p{.seen = now, .due = now, .attempt = *attempt, .owner = std::nullopt};
  // The first look, at once: the socket of an outgoing SYN exists now, and may be gone
  // within the round trip to the peer. When the kernel refuses the question, the worker
  // reads the tables instead, off this thread.
  Result<std::optional<SocketOwner>> asked = platform_.diag.Find(ConnectionOf(*attempt));
  // Three ways on: an owner found makes the attempt ready at once; no socket found counts as the
  // first look and delays the second by the pause; a failed query leaves looks at 0 and the
  // attempt ready, so a worker makes the first look.
  if (asked.ok()) {
    p.looks = 1;
    p.owner = asked.value();
    if (!p.owner) p.due = now + kInspectionPause;
  }
  {
    MutexLock lock(mu_);
    // Both queues count towards the capacity. When it is reached the new attempt is given up
    // rather than making the calling thread wait, and dropped_ keeps the number for ReportDrops.
    if (ready_.size() + waiting_.size() >= options_.queue_capacity) {
      ++dropped_;
      if (options_.metrics != nullptr) options_.metrics->synsDropped.Add({"queue"});
      return;
    }
    if (p.due <= now) {
      ready_.push_back(p);
    } else {
      waiting_.push(p);
    }
  }
  if (p.due <= now) {
    work_cv_.notify_one();
  } else {
    timer_cv_.notify_one();
  }
}

void PacketInspector::WorkerLoop() {
  while (true) {
    Pending next;
    {
      MutexLock lock(mu_);
      work_cv_.wait(lock, [this]() MW_REQUIRES(mu_) { return !ready_.empty() || timer_done_; });
      // Tested after the wait, so what is still queued at a stop is worked off before the thread
      // ends.
      if (ready_.empty()) return;  // stopped, and nothing left
      next = ready_.front();
      ready_.pop_front();
      // Raised under the same lock as the removal from the queue; the timer could otherwise see
      // empty queues and finish while this attempt may still ask for a second look.
      ++in_flight_;
    }
    ReportDrops();
    Handle(next);
    {
      MutexLock lock(mu_);
      --in_flight_;
    }
    // The timer may be waiting for in_flight_ to reach 0 before it can finish.
    timer_cv_.notify_one();
  }
}

void PacketInspector::TimerLoop() {
  MutexLock lock(mu_);
  while (true) {
    const MonoTime now = clock_.Now();
    bool moved = false;
    // Relies on waiting_ keeping the earliest due time on top; the loop stops at the first attempt
    // that is not due.
    while (!waiting_.empty() && waiting_.top().due <= now) {
      ready_.push_back(waiting_.top());
      waiting_.pop();
      moved = true;
    }
    if (moved) work_cv_.notify_all();
    std::vector<FloodSummary> ended = ledger_.TakeEnded(now);
    if (!ended.empty()) {
      // Writing a summary looks up an account and logs, which must not hold up the other threads.
      // Time has passed and the queues may have changed meanwhile, so the loop then starts over.
      lock.unlock();
      for (const FloodSummary& s : ended) WriteSummary(s);
      lock.lock();
      continue;
    }
    std::optional<MonoTime> next = ledger_.NextEnd();
    if (!waiting_.empty() && (!next || waiting_.top().due < *next)) next = waiting_.top().due;
    // A minute with counted attempts, or a waiting second look, keeps next set. A stop therefore
    // waits until that minute has ended and its summary is written.
    if (!next) {
      // Nothing to time: done when stopping and no worker can queue a second look.
      if (stopping_ && ready_.empty() && in_flight_ == 0) {
        timer_done_ = true;
        work_cv_.notify_all();
        return;
      }
      // Needs no predicate: after any wakeup, even a spurious one, the loop checks everything
      // again.
      timer_cv_.wait(lock);
      continue;
    }
    // Sleeps in steps no longer than the pause, so an attempt queued meanwhile for its
    // second look is moved on time even while a minute's summary is pending.
    lock.unlock();
    clock_.SleepUntil(std::min(*next, now + kInspectionPause));
    lock.lock();
  }
}

void PacketInspector::ReportDrops() {
  uint64_t dropped = 0;
  {
    MutexLock lock(mu_);
    // Drops within 10 s of the last record stay in dropped_ and add up. If 5 are reported at 0 s
    // and 7 more follow by 4 s, those 7 appear in the first record written from 10 s on.
    if (dropped_ == 0) return;
    MonoTime now = clock_.Now();
    if (last_drop_record_ && now - *last_drop_record_ < kDropRecordInterval) return;
    last_drop_record_ = now;
    dropped = dropped_;
    dropped_ = 0;
  }
  logger_.Printf(
      Severity::kWarning,
      "[ZorizedEdu] Inspection queue full: {} SYN frames to port 25 dropped without inspection",
      dropped);
}

void PacketInspector::Handle(Pending p) {
  // An owner found by inspectPacket skips the search, which matters because that socket may be
  // gone by now.
  if (!p.owner) {
    p.owner = FindSocketOwner(platform_.diag, platform_.proc, ConnectionOf(p.attempt));
    ++p.looks;
    if (!p.owner) {
      // Allows two looks in all. An attempt whose first look was made here gets one more, timed
      // from when the SYN was seen; if that moment has passed, the timer moves it on at once.
      if (p.looks < 2) {
        p.due = p.seen + kInspectionPause;
        {
          MutexLock lock(mu_);
          waiting_.push(p);
        }
        timer_cv_.notify_one();
      }
      return;  // no socket of that connection: not ours to report
    }
  }
  Report(p.attempt, *p.owner, p.seen);
}

std::string PacketInspector::AccountName(int64_t uid) {
  Result<std::string> looked_up = platform_.users.LookupId(std::to_string(uid));
  return looked_up.ok() ? looked_up.value() : "unknown";
}

void PacketInspector::Report(const SmtpAttempt& attempt, const SocketOwner& owner, MonoTime seen) {
  const std::string uid_text = std::to_string(owner.uid);
  const std::string name = AccountName(owner.uid);
  // Stops before the ledger, so system accounts use up neither remembered attempts nor windows.
  if (IsSystemUser(name)) return;

  AttemptVerdict verdict;
  {
    // The ledger has no lock of its own and is shared with the other workers and the timer. It
    // gets the time the SYN was seen, so a late second look does not shift the attempt into
    // another minute.
    MutexLock lock(mu_);
    verdict = ledger_.Admit(
        AttemptKey{
            .uid = owner.uid, .src = attempt.src, .src_port = attempt.src_port, .dst = attempt.dst},
        seen);
  }
  // The timer may be waiting without a deadline and has to learn of the new minute's end.
  if (verdict == AttemptVerdict::kCounted) timer_cv_.notify_one();  // a summary to time
  if (verdict != AttemptVerdict::kFinding) return;

  // The process first: it may exit any moment.
  std::optional<ProcessInfo> process;
  std::string process_error;
  // With inode 0 there is no socket to search for; process and process_error then both stay empty,
  // and the record says the process is gone.
  if (owner.inode != 0) {
    Result<std::optional<ProcessInfo>> found =
        platform_.processes.FindSocketHolder(owner.inode, owner.uid);
    if (found.ok()) {
      process = found.value();
    } else {
      process_error = found.error().text();
    }
  }

  const std::string src = FormatIPv6(attempt.src);
  const std::string dst = FormatIPv6(attempt.dst);
  const LogMessage alert = Logger::Format(
      "\n[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   {} (UID : {})\n   Source: "
      "{}:{}\n   Target: {}\n",
      name, owner.uid, src, attempt.src_port, dst);
  std::string record =
      fmt::format("[ZorizedEdu] Direct SMTP process of {} (UID : {}) from {}:{}: ", name, owner.uid,
                  src, attempt.src_port);
  // Stays empty in the stored row when no process was found.
  std::string cwd;
  if (process) {
    cwd = EscapeForLog(process->cwd, kMaxPathText);
    fmt::format_to(std::back_inserter(record), "pid {}, exe \"{}\", cwd \"{}\", command \"{}\"",
                   process->pid, EscapeForLog(process->exe, kMaxPathText), cwd,
                   EscapeForLog(JoinArguments(process->cmdline), kMaxCommandText));
  } else if (!process_error.empty()) {
    fmt::format_to(std::back_inserter(record), "not named ({})", process_error);
  } else {
    record += "gone (it exited or closed the socket before it could be named)";
  }
  logger_.PrintTogether(Severity::kWarning, alert, LogMessage::Escape(record));

  sink_.SaveDB(Finding{.kind = FindingKind::kDirectSmtp,
                       .time = FormatEximStamp(clock_.WallNow()),
                       .source = uid_text,
                       .sender = name,
                       .cwd = cwd,
                       .authsender = "SourceIP:" + src + ":" + std::to_string(attempt.src_port),
                       .timeinterval = std::string(kDirectSmtpInterval),
                       .remarks = std::string(kRemarksDirectSmtp),
                       .account = name,
                       .uid = owner.uid});
}

// Both the packet inspector and the connect guard write their summaries through this function. The
// count leaves out the findings themselves: with 27 attempts in the minute, 20 are findings and
// the text says 7 more. Once the destination set is full and another address turns up, the number
// becomes "at least 4096".
void WriteFloodSummary(Logger& logger, std::string_view name, const FloodSummary& s) {
  logger.Printf(
      Severity::kNotice,
      "[ZorizedEdu] Direct SMTP attempts counted, not stored: {} (UID : {}) made {} more "
      "attempts to {}{} destination addresses within a minute of its first finding, after {} "
      "findings",
      name, s.uid, s.attempts, s.destinations_capped ? "at least " : "", s.destinations,
      AttemptLedger::kFindingsPerWindow);
}

// Called without mu_ held, because the account lookup and the logging can take time.
void PacketInspector::WriteSummary(const FloodSummary& s) {
  WriteFloodSummary(logger_, AccountName(s.uid), s);
}

}  // namespace mw
