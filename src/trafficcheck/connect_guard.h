// Direct SMTP found at the connect call: the connection hook (platform/connect_hook.h)
// reports every connect() to a watched port by an account that is not allowed, with the
// caller's pid, thread, user, group, command name and cgroup as they were at the call,
// and in block mode the call has failed with EPERM before the service hears of it.
//
// Each report is judged as a captured SYN is (inspect.h): the same AttemptLedger (one
// finding per attempt, at most 20 findings an account a minute, then one summary), the
// same alert record and the same direct-SMTP row; the process record adds what the hook
// saw and whether the call was blocked. Runs on one thread of its own (Run), which is
// also the timer of the summaries.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/thread_annotations.h"
#include "finding/finding_sink.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/connect_hook.h"
#include "platform/processes.h"
#include "platform/user_db.h"
#include "trafficcheck/attempt_ledger.h"

namespace mw {

struct ConnectGuardPlatform {
  ConnectHooks& hooks;
  UserDatabase& users;
  ProcessTable& processes;
};

// How long one wait for reports lasts: the summaries of ended minutes and the count of
// lost reports are written between waits.
inline constexpr std::chrono::milliseconds kConnectGuardPoll{1000};

// "blocked (the call failed with EPERM)", ...: what became of the call, for the records.
std::string_view ConnectVerdictText(ConnectVerdict verdict);

// The one record of a hook that could not be loaded (`why`), after which the packet
// capture runs instead.
void WriteHookNotLoaded(Logger& logger, const Error& why, const ConnectPolicy& policy);

class ConnectGuard {
 public:
  // All references must outlive the guard.
  ConnectGuard(Logger& logger, FindingSink& sink, Clock& clock, ConnectGuardPlatform platform);

  // Loads the hook and attaches it to `cgroup_dir` with `policy`, and writes the record
  // of the start; or, when it cannot, the one record that says why (the caller then runs
  // the packet capture) and the error.
  Status Start(const std::string& cgroup_dir, const ConnectPolicy& policy);

  // Reads and judges reports until RequestStop. Start must have succeeded.
  void Run();
  // One wait of at most `timeout`, the reports it brought judged, then the summaries
  // due; what Run repeats.
  void PollOnce(std::chrono::milliseconds timeout);
  void RequestStop() { stop_.store(true, std::memory_order_relaxed); }

  // A new policy (a reload): the hook's maps are rewritten; the error leaves the old
  // one. Any thread.
  Status Apply(const ConnectPolicy& policy);

  bool attached() const { return attached_.load(std::memory_order_acquire); }

 private:
  // One report: name, ledger, process, records and row.
  void Handle(const ConnectEvent& e);
  void WriteSummaries();
  std::string AccountName(int64_t uid);

  Logger& logger_;
  FindingSink& sink_;
  Clock& clock_;
  ConnectGuardPlatform platform_;
  std::unique_ptr<ConnectHook> hook_;
  std::atomic<bool> attached_{false};
  std::atomic<bool> stop_{false};
  Mutex apply_mu_;        // one Apply at a time
  AttemptLedger ledger_;  // Run's thread only
};

}  // namespace mw
