// Sender rate rules and the sender table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "analyzer/sliding_window.h"
#include "common/string_hash.h"
#include "config/app_config.h"
#include "log/logger.h"
#include "maillog/arrival_handler.h"
#include "platform/clock.h"
#include "report/finding.h"
#include "report/finding_sink.h"

namespace mw {

// Source labels of the findings, one per sender class.
inline constexpr std::string_view kSourceAuthenticated = "Authenticated User";
inline constexpr std::string_view kSourceLocalDirectory = " Local Directory";
inline constexpr std::string_view kSourceLocalRelay = "Local relay";

// One sender's counters: the last hour and the last minute.
struct SenderStats {
  explicit SenderStats(const Clock& clock) : SentWindowHourly(clock), SentWindowMinute(clock) {}
  SlidingWindow SentWindowHourly;  // counted only with Count()
  SlidingWindow SentWindowMinute;  // counted only with CountM()
};

// True for a textual IPv4 (dotted decimal, no leading zeros) or IPv6 address that is
// loopback: 127.0.0.0/8, the same in IPv4-mapped form, and ::1.
bool IsLocalIP(std::string_view address);

class SenderRules final : public ArrivalHandler {
 public:
  // Everything passed must outlive the rules. `config` is read without locks: it is
  // filled before any task starts and never changes afterwards.
  SenderRules(const Config& config, const Clock& clock, Logger& logger, FindingSink& sink);
  SenderRules(const SenderRules&) = delete;
  SenderRules& operator=(const SenderRules&) = delete;

  // Judges one arrival. Called by the parser with transactionStoreLock held; takes
  // senderStoreLock only to look up or create the sender's entry, then the windows'
  // own locks. May write record.Remarks.
  void CheckThresholds(EmailTransaction& record) override;

  // The entry of `key`, created with two empty windows when absent. The table and the
  // caller share the entry, so it stays valid if a sweep removes it meanwhile.
  std::shared_ptr<SenderStats> GetOrCreateSenderStats(const std::string& key);

  // Drops senders whose windows hold nothing from the last hour, and logs how many
  // went when any did. Called by housekeeping; holds senderStoreLock throughout.
  void CleanupSenderStore();

  // Number of senders in the table (tests and benchmarks).
  size_t SenderCount() const;

 private:
  void localScriptRules(EmailTransaction& record);
  void localRelayRules(EmailTransaction& record);
  void authenticatedUserRules(EmailTransaction& record);

  bool isCronSubject(const EmailTransaction& record) const;
  bool isWhitelistedIP(const EmailTransaction& record) const;
  // Classifies the subject; on a hit sets Remarks and returns true.
  bool remarkSpamSubject(EmailTransaction& record) const;
  // Hands the sink the finding of `kind` for this arrival.
  void report(const EmailTransaction& record, FindingKind kind, std::string interval);
  void logRate(std::string_view label, std::string_view name, int64_t count);

  const Config& config_;
  const Clock& clock_;
  Logger& logger_;
  FindingSink& sink_;

  mutable std::mutex senderStoreLock;
  // Key (AuthUser, CWD or Sender) -> counters. Guarded by senderStoreLock.
  StringMap<std::shared_ptr<SenderStats>> senderStore;
};

}  // namespace mw
