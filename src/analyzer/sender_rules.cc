#include "analyzer/sender_rules.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "analyzer/subject_classifier.h"

namespace mw {

namespace {

constexpr std::string_view kHourLabel = "High Sent Rate per Hour";
constexpr std::string_view kHourSpamLabel = "High Sent Rate per Hour:subject spam";
// The full per-minute label is capitalised for the local classes only.
constexpr std::string_view kMinuteLabelLocal = "High Sent Rate per Minute";
constexpr std::string_view kMinuteLabelAuth = "High Sent Rate per minute";
constexpr std::string_view kMinuteSpamLabel = "High Sent Rate per minute:subject spam";
constexpr std::string_view kServiceAuth = "__cpanel__service__auth";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Interval text of a finding: the threshold that fired, per hour or per minute.
std::string PerHour(int64_t threshold) { return fmt::format("{}/h", threshold); }
std::string PerMinute(int64_t threshold) { return fmt::format("{}/m", threshold); }

std::string_view SourceLabel(FindingKind kind) {
  switch (kind) {
    case FindingKind::kLocalScript:
      return kSourceLocalDirectory;
    case FindingKind::kLocalRelay:
      return kSourceLocalRelay;
    case FindingKind::kAuthenticated:
      return kSourceAuthenticated;
    case FindingKind::kDirectSmtp:
    case FindingKind::kForgedLogLines:
      break;
  }
  return {};
}

}  // namespace

bool IsLocalIP(std::string_view address) {
  // inet_pton wants a terminated string; an embedded NUL would cut the text short.
  if (address.empty() || address.size() > 64 || Contains(address, std::string_view("\0", 1))) {
    return false;
  }
  const std::string text(address);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kLoopback, 16) == 0) return true;
  return std::memcmp(v6, kMappedPrefix, 12) == 0 && v6[12] == 127;
}

std::string_view LoginName(std::string_view auth) {
  const size_t colon = auth.find(':');
  if (colon == std::string_view::npos) return auth;
  std::string_view login = auth.substr(colon + 1);
  // "+all" logs the AUTH= parameter of MAIL FROM after the login as ":<address>". The
  // client chose that address, so the login ends at the first ":<".
  if (const size_t sender = login.find(":<"); sender != std::string_view::npos) {
    login = login.substr(0, sender);
  }
  return login;
}

std::string_view LocalPart(std::string_view sender) {
  const size_t at = sender.rfind('@');
  return at == std::string_view::npos ? sender : sender.substr(0, at);
}

SenderRules::SenderRules(const Config& config, const Clock& clock, Logger& logger,
                         FindingSink& sink)
    : SenderRules(std::shared_ptr<const Config>(&config, [](const Config*) {}), clock, logger,
                  sink) {}

SenderRules::SenderRules(std::shared_ptr<const Config> config, const Clock& clock, Logger& logger,
                         FindingSink& sink)
    : clock_(clock),
      logger_(logger),
      sink_(sink),
      maxSenders_(
          static_cast<size_t>(config->maxTrackedSenders > 0 ? config->maxTrackedSenders : 1)) {
  judged_by_ = config;
  config_.store(std::move(config), std::memory_order_release);
  PrepareSubjectPatterns();
}

void SenderRules::Reload(std::shared_ptr<const Config> config) {
  config_.store(std::move(config), std::memory_order_release);
  config_version_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const Config> SenderRules::CurrentConfig() const {
  return config_.load(std::memory_order_acquire);
}

std::shared_ptr<SenderStats> SenderRules::GetOrCreateSenderStats(FindingKind kind,
                                                                 std::string_view key) {
  std::lock_guard<std::mutex> lock(senderStoreLock);
  keyBuffer_.assign(1, static_cast<char>('0' + static_cast<int>(kind)));
  keyBuffer_.append(key);
  auto it = senderStore.find(keyBuffer_);
  if (it != senderStore.end()) {
    byUse_.Touch(it->second);
    return it->second.stats;
  }
  if (senderStore.size() >= maxSenders_) {
    if (!capRecorded_) {
      logger_.Printf(Severity::kWarning,
                     "[LogMon] Sender table full ({} senders): the senders counted longest ago are "
                     "dropped to make room",
                     maxSenders_);
      capRecorded_ = true;
    }
    Slot& victim = *byUse_.oldest();
    byUse_.Remove(victim);
    senderStore.erase(*victim.key);
  }
  it = senderStore.try_emplace(keyBuffer_).first;
  Slot& slot = it->second;
  slot.stats = std::make_shared<SenderStats>(clock_);
  slot.key = &it->first;
  byUse_.PushNewest(slot);
  return slot.stats;
}

std::vector<std::string> SenderRules::CountedAfter(FindingKind kind, std::string_view key,
                                                   std::string_view id) const {
  std::shared_ptr<SenderStats> stats;
  {
    std::lock_guard<std::mutex> lock(senderStoreLock);
    keyBuffer_.assign(1, static_cast<char>('0' + static_cast<int>(kind)));
    keyBuffer_.append(key);
    auto it = senderStore.find(keyBuffer_);
    if (it == senderStore.end()) return {};
    stats = it->second.stats;
  }
  return stats->Counted.After(id);
}

size_t SenderRules::SenderCount() const {
  std::lock_guard<std::mutex> lock(senderStoreLock);
  return senderStore.size();
}

bool SenderRules::isCronSubject(const EmailTransaction& record) const {
  return record.EmailSubject.size() >= 4 && record.EmailSubject.compare(0, 4, "Cron") == 0;
}

bool SenderRules::isWhitelistedIP(const EmailTransaction& record, const Config& config) const {
  return config.IPMap.contains(record.IP);
}

bool SenderRules::remarkSpamSubject(EmailTransaction& record, const Config& config) const {
  SpamVerdict verdict = CheckSpamSubject(record.EmailSubject, config.CompiledPatterns);
  if (!verdict.hit) return false;
  std::string remark;
  remark.reserve(verdict.label.size() + 4 + record.EmailSubject.size());
  remark.append(verdict.label).append(" T=>").append(record.EmailSubject);
  record.Remarks = std::move(remark);
  return true;
}

void SenderRules::report(const EmailTransaction& r, FindingKind kind, std::string interval,
                         const SenderStats& stats, MonoTime since) {
  sink_.SaveDB(Finding{.kind = kind,
                       .time = r.Timestamp,
                       .reference_id = r.MessageID,
                       .source = std::string(SourceLabel(kind)),
                       .sender = r.Sender,
                       .cwd = r.CWD,
                       .authsender = r.AuthUser,
                       .timeinterval = std::move(interval),
                       .remarks = r.Remarks,
                       .transaction_log = r.LogLines,
                       .messages = stats.Counted.Since(since)});
}

void SenderRules::logRate(std::string_view label, std::string_view name, int64_t count) {
  logger_.Println(Severity::kWarning, label, name, count);
}

void SenderRules::CheckThresholds(EmailTransaction& record) {
  // One configuration per arrival: a reload in between changes the next arrival.
  const uint64_t version = config_version_.load(std::memory_order_acquire);
  if (version != judged_version_) {
    judged_by_ = config_.load(std::memory_order_acquire);
    judged_version_ = version;
  }
  const Config& config = *judged_by_;
  if (!record.AuthUser.empty()) {
    // The panel's own service logins; the client's AUTH= address after the login is no
    // part of that test.
    if (Contains(LoginName(record.AuthUser), kServiceAuth)) return;
    authenticatedUserRules(record, config);
    return;
  }
  if (config.EmailMap.contains(record.User)) return;
  if (!record.CWD.empty()) {
    localScriptRules(record, config);
  } else {
    localRelayRules(record, config);
  }
}

void SenderRules::localScriptRules(EmailTransaction& record, const Config& config) {
  const std::string& cwd = record.CWD;
  for (const std::string& prefix : config.WhitelistCwdPrefixes) {
    if (cwd.starts_with(prefix)) return;
  }
  if (cwd == "/") return;

  std::shared_ptr<SenderStats> stats = GetOrCreateSenderStats(FindingKind::kLocalScript, cwd);
  if (metrics_ != nullptr) metrics_->arrivalsLocalScript.Add();
  const MonoTime now = clock_.Now();
  stats->Counted.Add(now, record.MessageID);
  stats->SentWindowHourly.Add();
  stats->SentWindowMinute.Add();
  const int64_t h = stats->SentWindowHourly.Count();
  const int64_t m = stats->SentWindowMinute.CountM();
  const int64_t H = config.hourlyThreshold;
  const int64_t M = config.minuteThreshold;

  if (h == H) {
    logRate(kHourLabel, cwd, h);
    report(record, FindingKind::kLocalScript, PerHour(H), *stats, now - std::chrono::hours(1));
  }
  if (m == M) {
    logRate(kMinuteLabelLocal, cwd, m);
    report(record, FindingKind::kLocalScript, PerMinute(M), *stats, now - std::chrono::minutes(1));
  }
}

void SenderRules::localRelayRules(EmailTransaction& record, const Config& config) {
  if (record.Protocol != "local") return;
  // Only root's own mail is exempt: an address that merely holds "root@" is anyone's.
  if (record.Sender == "<>") return;
  if (record.Sender.find('@') != std::string::npos && LocalPart(record.Sender) == "root") return;

  std::shared_ptr<SenderStats> stats =
      GetOrCreateSenderStats(FindingKind::kLocalRelay, record.Sender);
  if (metrics_ != nullptr) metrics_->arrivalsLocalRelay.Add();
  const MonoTime now = clock_.Now();
  stats->Counted.Add(now, record.MessageID);
  stats->SentWindowHourly.Add();
  stats->SentWindowMinute.Add();
  const int64_t m = stats->SentWindowMinute.CountM();
  const int64_t h = stats->SentWindowHourly.Count();
  const int64_t H = config.hourlyThreshold;
  const int64_t M = config.minuteThreshold;

  // Counted either way; a local or whitelisted address silences the whole check.
  if (IsLocalIP(record.IP)) return;
  if (isWhitelistedIP(record, config)) return;

  if (h == H / 2) {
    if (isCronSubject(record)) return;
    if (remarkSpamSubject(record, config)) {
      logRate(kHourSpamLabel, record.Sender, h);
      report(record, FindingKind::kLocalRelay, PerHour(H / 2), *stats, now - std::chrono::hours(1));
    }
  }
  if (h == H) {
    if (isCronSubject(record)) return;
    logRate(kHourLabel, record.Sender, h);
    report(record, FindingKind::kLocalRelay, PerHour(H), *stats, now - std::chrono::hours(1));
  }
  if (m == M / 2) {
    if (isCronSubject(record)) return;
    if (remarkSpamSubject(record, config)) {
      logRate(kMinuteSpamLabel, record.Sender, m);
      report(record, FindingKind::kLocalRelay, PerMinute(M / 2), *stats,
             now - std::chrono::minutes(1));
    }
  }
  if (m == M) {
    logRate(kMinuteLabelLocal, record.Sender, m);
    if (isCronSubject(record)) return;
    report(record, FindingKind::kLocalRelay, PerMinute(M), *stats, now - std::chrono::minutes(1));
  }
}

void SenderRules::authenticatedUserRules(EmailTransaction& record, const Config& config) {
  // One account, one counter, whichever mechanism it authenticated with.
  const std::string_view login = LoginName(record.AuthUser);
  const auto& emails = config.EmailMap;
  if (emails.contains(login)) return;
  if (emails.contains(record.AuthUser)) return;

  std::shared_ptr<SenderStats> stats = GetOrCreateSenderStats(FindingKind::kAuthenticated, login);
  if (metrics_ != nullptr) metrics_->arrivalsAuthenticated.Add();
  const MonoTime now = clock_.Now();
  stats->Counted.Add(now, record.MessageID);
  stats->SentWindowHourly.Add();
  stats->SentWindowMinute.Add();
  const int64_t m = stats->SentWindowMinute.CountM();
  const int64_t h = stats->SentWindowHourly.Count();
  const int64_t H = config.hourlyThreshold;
  const int64_t M = config.minuteThreshold;

  // Local or whitelisted address, or a Cron subject: the tests that end the check
  // inside each branch.
  const auto silenced = [&] {
    return IsLocalIP(record.IP) || isWhitelistedIP(record, config) || isCronSubject(record);
  };

  if (h == H / 2) {
    if (silenced()) return;
    if (remarkSpamSubject(record, config)) {
      logRate(kHourSpamLabel, record.Sender, h);
      report(record, FindingKind::kAuthenticated, PerHour(H / 2), *stats,
             now - std::chrono::hours(1));
    }
  }
  if (h == H) {
    logRate(kHourLabel, record.Sender, h);
    if (silenced()) return;
    report(record, FindingKind::kAuthenticated, PerHour(H), *stats, now - std::chrono::hours(1));
  }
  if (m == M / 2) {
    if (silenced()) return;
    if (remarkSpamSubject(record, config)) {
      logRate(kMinuteSpamLabel, record.Sender, m);
      report(record, FindingKind::kAuthenticated, PerMinute(M / 2), *stats,
             now - std::chrono::minutes(1));
    }
  }
  if (m == M) {
    logRate(kMinuteLabelAuth, record.Sender, m);
    if (silenced()) return;
    report(record, FindingKind::kAuthenticated, PerMinute(M), *stats,
           now - std::chrono::minutes(1));
  }
}

void SenderRules::CleanupSenderStore() {
  std::lock_guard<std::mutex> lock(senderStoreLock);
  const MonoTime cutoff = clock_.Now() - std::chrono::hours(1);
  const size_t before = senderStore.size();
  size_t removed = 0;
  for (auto it = senderStore.begin(); it != senderStore.end();) {
    // Both windows are always pruned, so both give back their storage when due.
    const bool hourly_empty = it->second.stats->SentWindowHourly.Prune(cutoff);
    const bool minute_empty = it->second.stats->SentWindowMinute.Prune(cutoff);
    // Its IDs are kept exactly as long as the hourly window counts them.
    it->second.stats->Counted.Prune(cutoff);
    if (hourly_empty && minute_empty) {
      byUse_.Remove(it->second);
      it = senderStore.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (senderStore.size() < maxSenders_ - maxSenders_ / 10) capRecorded_ = false;
  if (removed > 0) {
    logger_.Printf("🗑️ Cleanup: Removed {} inactive senders. Active: {}\n", removed,
                   before - removed);
  }
}

}  // namespace mw
