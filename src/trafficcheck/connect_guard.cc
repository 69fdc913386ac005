/*
 * Turns the connection hook's reports into log records and stored findings. Start attaches the
 * hook and must succeed before Run or PollOnce, which use hook_ unchecked. Each PollOnce passes
 * its reports to Handle, which asks the ledger first and describes the process only for a finding;
 * attempts that were merely counted come out later through WriteSummaries. Apply may run on
 * another thread, so it goes by attached_ and takes apply_mu_, while the ledger has no lock and
 * stays with the polling thread.
 */
#include "trafficcheck/connect_guard.h"

#include <fmt/format.h>

#include <algorithm>

#include "trafficcheck/address_text.h"
#include "trafficcheck/inspect.h"

namespace mw {

namespace {

std::string IdList(const std::vector<uint32_t>& ids) {
  return ids.empty() ? std::string("none") : fmt::format("{}", fmt::join(ids, ", "));
}

// The arguments of a command line, NUL-separated as /proc gives them, joined by spaces.
std::string JoinArguments(std::string_view cmdline) {
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  // With the trailing NULs gone first, "php\0a.php\0" becomes "php a.php" with no space at the
  // end.
  std::string out(cmdline);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

// The dry-run note appears only together with block mode, so a dry_run flag set in detect mode
// leaves no trace in this text.
std::string PolicyText(const ConnectPolicy& p) {
  return fmt::format(
      "mode {}{}, ports {}, allowed uids {}, allowed gids {}", p.block ? "block" : "detect",
      p.block && p.dry_run ? " (dry run)" : "",
      p.ports.empty() ? std::string("none") : fmt::format("{}", fmt::join(p.ports, ", ")),
      IdList(p.allowed_uids), IdList(p.allowed_gids));
}

}  // namespace

std::string_view ConnectVerdictText(ConnectVerdict verdict) {
  switch (verdict) {
    case ConnectVerdict::kPassed:
      return "seen (detect mode: the call went on)";
    case ConnectVerdict::kBlocked:
      return "blocked (the call failed with EPERM)";
    case ConnectVerdict::kWouldBlock:
      return "would be blocked (dry run: the call went on)";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new verdict is not handled.
  return "seen";
}

// The closing clause is added only when the policy would really have stopped calls, since in
// detect mode and in a dry run nothing is lost but the earlier detection.
void WriteHookNotLoaded(Logger& logger, const Error& why, const ConnectPolicy& policy) {
  logger.Printf(Severity::kWarning,
                "[ConnectGuard] The connection hook could not be loaded: {}; direct SMTP is "
                "found by packet capture instead{}",
                why.text(),
                policy.block && !policy.dry_run ? ", and no connection is blocked" : "");
}

ConnectGuard::ConnectGuard(Logger& logger, FindingSink& sink, Clock& clock,
                           ConnectGuardPlatform platform)
    : logger_(logger), sink_(sink), clock_(clock), platform_(platform) {}

Status ConnectGuard::Start(const std::string& cgroup_dir, const ConnectPolicy& policy) {
  Result<std::unique_ptr<ConnectHook>> hook = platform_.hooks.Attach(cgroup_dir, policy);
  // On failure hook_ stays null and attached_ false, so a later Apply returns an error instead of
  // reaching for the hook.
  if (!hook.ok()) {
    WriteHookNotLoaded(logger_, hook.error(), policy);
    return hook.error();
  }
  hook_ = std::move(hook).value();
  // Stored after hook_ with release order: a thread that sees attached() return true through its
  // acquire load also sees the finished hook_ pointer.
  attached_.store(true, std::memory_order_release);
  logger_.Printf("[ConnectGuard] Connection hook attached to {}: {}", cgroup_dir,
                 PolicyText(policy));
  return OkStatus();
}

Status ConnectGuard::Apply(const ConnectPolicy& policy) {
  // Tested before hook_ is touched, because the pointer is null until Start has succeeded.
  if (!attached()) return Error("the connection hook is not attached");
  MutexLock lock(apply_mu_);
  if (Status s = hook_->Apply(policy); !s.ok()) {
    logger_.Printf(Severity::kError,
                   "[ConnectGuard] The new settings could not be written into the hook ({}); "
                   "the previous ones stay",
                   s.error().text());
    return s;
  }
  logger_.Printf("[ConnectGuard] Connection hook now: {}", PolicyText(policy));
  return OkStatus();
}

void ConnectGuard::Run() {
  while (!stop_.load(std::memory_order_relaxed)) PollOnce(kConnectGuardPoll);
}

void ConnectGuard::PollOnce(std::chrono::milliseconds timeout) {
  Result<size_t> n = hook_->Poll(timeout, [this](const ConnectEvent& e) { Handle(e); });
  if (!n.ok()) {
    logger_.Printf(Severity::kError, "[ConnectGuard] Reading the connection hook failed: {}",
                   n.error().text());
    // A lasting failure must not spin a core.
    clock_.SleepUntil(clock_.Now() + timeout);
  }
  // Asked after a failed poll as well, so lost reports are still made known while reading fails.
  if (uint64_t lost = hook_->TakeLost(); lost > 0) {
    logger_.Printf(Severity::kWarning,
                   "[ConnectGuard] Report queue full: {} connect calls not reported (in block "
                   "mode they failed all the same)",
                   lost);
  }
  // Comes after the reports of this wait, so they are judged before ended minutes are collected.
  // With waits of 1000 ms a summary normally follows the end of its minute by about a second at
  // most.
  WriteSummaries();
}

std::string ConnectGuard::AccountName(int64_t uid) {
  Result<std::string> looked_up = platform_.users.LookupId(std::to_string(uid));
  return looked_up.ok() ? looked_up.value() : "unknown";
}

void ConnectGuard::Handle(const ConnectEvent& e) {
  // The cookie keeps apart calls that have no source port yet: two sockets of one account
  // connecting to the same address would otherwise share a key, and the second would pass for a
  // repeat.
  const AttemptVerdict verdict = ledger_.Admit(
      AttemptKey{
          .uid = e.uid, .src = e.src, .src_port = e.src_port, .dst = e.dst, .socket = e.cookie},
      clock_.Now());
  // Repeats end here without a trace; counted attempts have been added to the account's window and
  // surface in WriteSummaries.
  if (verdict != AttemptVerdict::kFinding) return;

  // The process first: it may exit any moment. The hook's own texts stand when /proc
  // has nothing (it exited) or hides it.
  Result<ProcessInfo> described = platform_.processes.Describe(e.tgid);
  // Without an answer exe, cwd and cmdline stay empty, and the code below leaves out each part of
  // the record whose field is empty.
  ProcessInfo process;
  if (described.ok()) {
    process = described.value();
  } else {
    process.pid = e.tgid;
  }

  const std::string name = AccountName(e.uid);
  // A socket not bound yet has no source address: the unspecified one of its family.
  std::array<uint8_t, 16> src = e.src;
  if (src == std::array<uint8_t, 16>{} && !e.ipv6) src = MapIPv4({0, 0, 0, 0});
  const std::string src_text = FormatIPv6(src);
  const std::string dst_text = FormatIPv6(e.dst);
  const LogMessage alert = Logger::Format(
      "\n[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   {} (UID : {})\n   Source: "
      "{}:{}\n   Target: {}\n",
      name, e.uid, src_text, e.src_port, dst_text);

  Result<std::string> cgroup_path = hook_->CgroupPath(e.cgroup_id);
  // The numeric id stands in when the path cannot be resolved, so the record names the cgroup
  // either way.
  const std::string cgroup = cgroup_path.ok()
                                 ? "\"" + EscapeForLog(cgroup_path.value(), kMaxPathText) + "\""
                                 : fmt::format("id {}", e.cgroup_id);
  std::string record = fmt::format(
      "[ConnectGuard] Direct SMTP connect by {} (UID : {}, GID : {}) to {}:{} {}: pid {}, thread "
      "{}, command \"{}\", cgroup {}",
      name, e.uid, e.gid, dst_text, e.dst_port, ConnectVerdictText(e.verdict), e.tgid, e.pid,
      EscapeForLog(e.comm, kMaxCommandText), cgroup);
  // Escaped once up front because both the log record and the stored row use it.
  const std::string cwd = EscapeForLog(process.cwd, kMaxPathText);
  if (!process.exe.empty()) {
    fmt::format_to(std::back_inserter(record), ", exe \"{}\"",
                   EscapeForLog(process.exe, kMaxPathText));
  }
  if (!process.cwd.empty()) fmt::format_to(std::back_inserter(record), ", cwd \"{}\"", cwd);
  if (!process.cmdline.empty()) {
    fmt::format_to(std::back_inserter(record), ", arguments \"{}\"",
                   EscapeForLog(JoinArguments(process.cmdline), kMaxCommandText));
  }
  // Only when both fields are empty is the gap explained; if just one is missing, it is left out
  // silently.
  if (process.exe.empty() && process.cwd.empty()) {
    // /proc gives the same answer for a process that has exited and for one it hides
    // (ProtectProc=invisible without CAP_SYS_PTRACE).
    record += described.ok() ? ", exe and cwd not readable"
                             : ", exe and cwd not readable (the process has exited, or /proc "
                               "hides it)";
  }
  logger_.PrintTogether(Severity::kWarning, alert, LogMessage::Escape(record));

  sink_.SaveDB(Finding{
      .kind = FindingKind::kDirectSmtp,
      .time = FormatEximStamp(clock_.WallNow()),
      .source = std::to_string(e.uid),
      .sender = name,
      .cwd = cwd,
      .authsender = "SourceIP:" + src_text + ":" + std::to_string(e.src_port),
      .timeinterval = std::string(kDirectSmtpInterval),
      .remarks = std::string(kRemarksDirectSmtp),
      .transaction_log =
          fmt::format("connect() to {}:{} by pid {} (\"{}\"): {}", dst_text, e.dst_port, e.tgid,
                      EscapeForLog(e.comm, kMaxCommandText), ConnectVerdictText(e.verdict)),
      .account = name,
      .uid = e.uid});
}

void ConnectGuard::WriteSummaries() {
  // The name is looked up anew here, since the ledger keeps only uids.
  for (const FloodSummary& s : ledger_.TakeEnded(clock_.Now())) {
    WriteFloodSummary(logger_, AccountName(s.uid), s);
  }
}

}  // namespace mw
