// Sender rate rules and the sender table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/account_counters.h"
#include "analyzer/counted_messages.h"
#include "analyzer/domain_owners.h"
#include "analyzer/sliding_window.h"
#include "common/metrics.h"
#include "common/recency_list.h"
#include "common/string_hash.h"
#include "common/thread_annotations.h"
#include "config/app_config.h"
#include "finding/account_rules.h"
#include "finding/finding.h"
#include "finding/finding_sink.h"
#include "log/logger.h"
#include "maillog/arrival_handler.h"
#include "platform/clock.h"

namespace mw {

// One sender's counters: the last hour and the last minute, and the IDs of the messages
// they counted (which a finding carries, for a hold).
struct SenderStats {
  explicit SenderStats(const Clock& clock) : SentWindowHourly(clock), SentWindowMinute(clock) {}
  SlidingWindow SentWindowHourly;  // counted only with Count()
  SlidingWindow SentWindowMinute;  // counted only with CountM()
  CountedMessages Counted;
};

// True for a textual IPv4 (dotted decimal, no leading zeros) or IPv6 address that is
// loopback: 127.0.0.0/8, the same in IPv4-mapped form, and ::1.
bool IsLocalIP(std::string_view address);

// Names the hosting account an arrival belongs to, for the limits set per account.
class ArrivalAccounts {
 public:
  virtual ~ArrivalAccounts() = default;
  // The account of `record`, counted in the class `kind`; empty when none is known. Called
  // on the parser's thread with its table lock held, only while some account has a limit.
  // The text must stay valid until the next call.
  virtual std::string_view AccountOf(const EmailTransaction& record, FindingKind kind) = 0;
};

class SenderRules final : public ArrivalHandler, public CountedMessageSource {
 public:
  // Everything passed must outlive the rules, `config` included (it is not copied).
  // The sender table holds at most config.maxTrackedSenders senders.
  SenderRules(const Config& config, const Clock& clock, Logger& logger, FindingSink& sink);
  // The same with a configuration that the rules share, and that Reload may replace.
  SenderRules(std::shared_ptr<const Config> config, const Clock& clock, Logger& logger,
              FindingSink& sink);

  // Makes `config` the one that every later arrival is judged by. Any thread; an
  // arrival being judged finishes with the configuration it started with. Counters,
  // windows and the sender table are kept; the table's limit stays the one of the start.
  void Reload(std::shared_ptr<const Config> config);
  // The configuration arrivals are judged by now.
  std::shared_ptr<const Config> CurrentConfig() const;
  SenderRules(const SenderRules&) = delete;
  SenderRules& operator=(const SenderRules&) = delete;

  // Judges one arrival. Called by the parser with its table lock (store_mu_) held; takes
  // senderStoreLock only to look up or create the sender's entry, then the windows'
  // own locks. May write record.Remarks.
  void CheckThresholds(EmailTransaction& record) override;

  // The entry of `key` in the class `kind` (each class counts in keys of its own, so a
  // text never counts for two classes), created with two empty windows when absent.
  // The table and the caller share the entry, so it stays valid if a sweep removes it
  // meanwhile. When the table is full, a new sender drops the one idle longest; the
  // first such drop writes one record.
  std::shared_ptr<SenderStats> GetOrCreateSenderStats(FindingKind kind, std::string_view key);

  // Drops senders whose windows hold nothing from the last hour, and logs how many
  // went when any did. Called by housekeeping; holds senderStoreLock throughout.
  void CleanupSenderStore();

  // Number of senders in the table (tests and benchmarks).
  size_t SenderCount() const;
  // Number of accounts with counters (tests).
  size_t AccountCount() const { return accountCounters_.Size(); }

  // Where the accounts of logins come from (null, the default: no map). Set before the
  // first arrival; `source` must outlive the rules and is used on the parser's thread.
  void SetDomainOwners(DomainOwnerSource* source) { owners_ = source; }
  // The account an arrival of `kind` counts for (see Finding::account); empty when none
  // is known. Refreshes the domain owner map when it is due.
  std::string AccountOf(FindingKind kind, const EmailTransaction& record, const Config& config);

  // The IDs the sender's counter counted after `id` (see CountedMessages::After). Takes
  // senderStoreLock for the lookup only; creates no entry. Any thread.
  std::vector<std::string> CountedAfter(FindingKind kind, std::string_view key,
                                        std::string_view id) const override;

  // Counts each arrival counted in a window by class in `metrics` (null: none). Set
  // before the first arrival; `metrics` must outlive the rules.
  void SetMetrics(ServiceMetrics* metrics) { metrics_ = metrics; }

  // Where the account of an arrival comes from (null: no arrival has one, and limits set
  // per account apply to none). Set before the first arrival; must outlive the rules.
  void SetArrivalAccounts(ArrivalAccounts* accounts) { accounts_ = accounts; }

 private:
  // Each class's rules read the one configuration its arrival is judged by. They skip
  // the class's exempt senders and pass the rest to countAndJudge under the class's key.
  void localScriptRules(EmailTransaction& record, const Config& config);
  void localRelayRules(EmailTransaction& record, const Config& config);
  void authenticatedUserRules(EmailTransaction& record, const Config& config);
  // Exim's own bounce of a message the parser knew (record.BounceOf): counted under what
  // that message counted under, exemptions of its class not tested again (it passed
  // them), but a system account's is never counted.
  void bounceRules(EmailTransaction& record, const Config& config);
  // The thresholds an arrival counted under `key` in `kind` is judged by: the global
  // ones, or those of the most specific entry of config.limits for each window.
  Thresholds thresholdsFor(const EmailTransaction& record, const Config& config, FindingKind kind,
                           std::string_view key);
  // Counts the arrival in the windows of `key` in `kind`, then walks the class's
  // threshold rules (the table in sender_rules.cc).
  void countAndJudge(EmailTransaction& record, const Config& config, FindingKind kind,
                     std::string_view key);

  // Classifies the subject; on a hit sets Remarks and returns true.
  bool remarkSpamSubject(EmailTransaction& record, const Config& config) const;
  // Hands the sink the finding of `kind` for this arrival, with the IDs that `stats`
  // counted after `since` (the start of the window that fired).
  void report(const EmailTransaction& record, FindingKind kind, std::string interval,
              const SenderStats& stats, MonoTime since);
  void logRate(std::string_view label, std::string_view name, int64_t count);
  // The account of the arrival: from the ArrivalAccounts seam when one is set, else
  // AccountOf. Valid until the next arrival.
  std::string_view arrivalAccount(FindingKind kind, const EmailTransaction& record,
                                  const Config& config);
  // Counts the arrival for `account` and judges the account's thresholds: the account's
  // own entry in limits.accounts where it sets a window, else account_hourly_threshold
  // and account_min_threshold.
  void countAccount(const EmailTransaction& record, const Config& config, std::string_view account);
  void reportAccount(const EmailTransaction& record, std::string_view account,
                     const AccountStats& stats, bool hourly, int64_t count);

  // One sender of the table, linked from the one counted longest ago to the one
  // counted last.
  struct Slot {
    std::shared_ptr<SenderStats> stats;
    Slot* older = nullptr;
    Slot* newer = nullptr;
    const std::string* key = nullptr;
  };

  // Replaced whole by Reload, never changed in place; config_version_ counts the
  // replacements.
  std::atomic<std::shared_ptr<const Config>> config_;
  std::atomic<uint64_t> config_version_{0};
  // The configuration arrivals are judged by, taken from config_ when the version moved.
  // CheckThresholds calls never overlap (the parser holds its table lock), so these
  // need no lock, and an arrival costs one atomic load rather than a shared_ptr copy.
  std::shared_ptr<const Config> judged_by_;
  uint64_t judged_version_ = 0;
  const Clock& clock_;
  Logger& logger_;
  FindingSink& sink_;
  ServiceMetrics* metrics_ = nullptr;
  ArrivalAccounts* accounts_ = nullptr;
  const size_t maxSenders_;
  DomainOwnerSource* owners_ = nullptr;
  AccountCounters accountCounters_;
  // The account of the arrival being judged (see arrivalAccount). CheckThresholds calls
  // never overlap, so it needs no lock.
  std::string arrivalAccount_;
  // The key of the local script being judged (LocalScriptKey), kept for its storage.
  std::string scriptKey_;

  mutable Mutex senderStoreLock;
  // Class tag + key (login, directory or envelope sender) -> counters. Guarded by
  // senderStoreLock, links included.
  StringMap<Slot> senderStore MW_GUARDED_BY(senderStoreLock);
  RecencyList<Slot> byUse_ MW_GUARDED_BY(senderStoreLock);
  bool capRecorded_ MW_GUARDED_BY(senderStoreLock) = false;
  mutable std::string keyBuffer_ MW_GUARDED_BY(senderStoreLock);
};

}  // namespace mw
