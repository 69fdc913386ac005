#include "analyzer/sender_rules.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "analyzer/subject_classifier.h"
#include "config/defaults.h"
#include "maillog/directory_pairing.h"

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

// The tests that stop the check of an arrival at a rule: the walk of the table ends
// there, the class's later rules included. The arrival stays counted.
enum StopTest : uint8_t {
  kNoStop = 0,
  kLocalAddress = 1 << 0,        // the client address is loopback (IsLocalIP)
  kWhitelistedAddress = 1 << 1,  // the client address is listed in whitelist_ips
  kCronSubject = 1 << 2,         // the subject begins with "Cron"
};
constexpr uint8_t kAddress = kLocalAddress | kWhitelistedAddress;
constexpr uint8_t kAddressOrCron = kAddress | kCronSubject;

// The window a rule compares: its count, the threshold it is compared with, the unit of
// the interval text and the span whose message IDs the finding carries.
enum class Window : uint8_t { kHour, kMinute };

// When a rule fires.
enum class Trigger : uint8_t {
  kThreshold,  // the count equals the threshold
  // The count equals half the threshold (truncated toward zero, so a threshold of 1 has
  // none) and the classifier flags the subject. The hit writes Remarks, which every row
  // stored later for the same arrival carries too.
  kHalfWithSpamSubject,
};

// What the rate line names after its label.
enum class LoggedName : uint8_t {
  kDirectory,       // the working directory
  kEnvelopeSender,  // the envelope sender, also for authenticated users, who count by login
};

// One threshold rule of one sender class. Each counted arrival walks the rows of its
// class in table order. A row whose trigger holds does, in this order: its stop tests
// before the log line, the subject classifier (half rows only), the rate line (label,
// name, count), its stop tests after the log line, and the finding with the threshold
// that fired as its interval. One arrival can fire several rows.
struct ThresholdRule {
  FindingKind kind;        // the sender class whose arrivals the row judges
  Window window;           // the count compared, and the interval's unit
  Trigger trigger;         // the whole threshold, or its half with a spam subject
  uint8_t stopsBeforeLog;  // StopTests that end the check before the rate line
  uint8_t stopsAfterLog;   // StopTests that end the check after the rate line, unstored
  std::string_view label;  // the rate line's label
  LoggedName name;         // the rate line's name
};

constexpr FindingKind kScript = FindingKind::kLocalScript;
constexpr FindingKind kRelay = FindingKind::kLocalRelay;
constexpr FindingKind kAuth = FindingKind::kAuthenticated;
constexpr Window kHour = Window::kHour;
constexpr Window kMinute = Window::kMinute;
constexpr Trigger kWhole = Trigger::kThreshold;
constexpr Trigger kHalfSpam = Trigger::kHalfWithSpamSubject;
constexpr LoggedName kCwd = LoggedName::kDirectory;
constexpr LoggedName kSender = LoggedName::kEnvelopeSender;

// clang-format off
constexpr ThresholdRule kThresholdRules[] = {
  // Local scripts: whole thresholds only, and no address, Cron or subject test.
  // kind   window   trigger    before log      after log       label               name
  {kScript, kHour,   kWhole,    kNoStop,        kNoStop,        kHourLabel,         kCwd},
  {kScript, kMinute, kWhole,    kNoStop,        kNoStop,        kMinuteLabelLocal,  kCwd},
  // Local relays: a local or whitelisted address silences every row, log lines
  // included (tested before the log line of every row, it stops the check at the first
  // row that fires, before anything is written). The Cron test comes before the log
  // line at the hourly threshold and after it at the minute threshold.
  {kRelay,  kHour,   kHalfSpam, kAddressOrCron, kNoStop,        kHourSpamLabel,     kSender},
  {kRelay,  kHour,   kWhole,    kAddressOrCron, kNoStop,        kHourLabel,         kSender},
  {kRelay,  kMinute, kHalfSpam, kAddressOrCron, kNoStop,        kMinuteSpamLabel,   kSender},
  {kRelay,  kMinute, kWhole,    kAddress,       kCronSubject,   kMinuteLabelLocal,  kSender},
  // Authenticated users: at the whole thresholds the rate line comes before the address
  // and Cron tests, so a loopback, whitelisted or Cron arrival is logged but not stored.
  {kAuth,   kHour,   kHalfSpam, kAddressOrCron, kNoStop,        kHourSpamLabel,     kSender},
  {kAuth,   kHour,   kWhole,    kNoStop,        kAddressOrCron, kHourLabel,         kSender},
  {kAuth,   kMinute, kHalfSpam, kAddressOrCron, kNoStop,        kMinuteSpamLabel,   kSender},
  {kAuth,   kMinute, kWhole,    kNoStop,        kAddressOrCron, kMinuteLabelAuth,   kSender},
};
// clang-format on

bool IsCronSubject(const EmailTransaction& record) {
  return record.EmailSubject.size() >= 4 && record.EmailSubject.compare(0, 4, "Cron") == 0;
}

// True when one of `tests` holds for the arrival.
bool Stops(uint8_t tests, const EmailTransaction& record, const Config& config) {
  return ((tests & kLocalAddress) != 0 && IsLocalIP(record.IP)) ||
         ((tests & kWhitelistedAddress) != 0 &&
          (config.IPMap.contains(record.IP) || config.whitelistRanges.ContainsText(record.IP))) ||
         ((tests & kCronSubject) != 0 && IsCronSubject(record));
}

// The domain of an address: the text after its last '@'; empty without one.
std::string_view DomainPart(std::string_view address) {
  const size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

std::string_view SourceLabel(FindingKind kind) {
  switch (kind) {
    case FindingKind::kLocalScript:
      return kSourceLocalDirectory;
    case FindingKind::kLocalRelay:
      return kSourceLocalRelay;
    case FindingKind::kAuthenticated:
      return kSourceAuthenticated;
    case FindingKind::kAccount:
      return kSourceAccount;
    case FindingKind::kDirectSmtp:
    case FindingKind::kForgedLogLines:
    case FindingKind::kOther:
      break;
  }
  return {};
}

// The names an account finding shows in the account's top entries of one list:
// "name (count), name (count)".
std::string TopText(const std::vector<AccountMix::Entry>& entries) {
  std::string out;
  for (const AccountMix::Entry& e : entries) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({})", e.name, e.count);
  }
  return out;
}

// The accounts a web server runs customers' scripts under where it has no per-customer
// user (PHP without suEXEC): their submissions belong to the directory's owner.
constexpr std::string_view kSharedWebUsers[] = {"nobody", "www-data", "apache", "httpd", "nginx"};

// Whether a local script's account is its directory's owner: the owner was looked up, is
// not root, and either submitted itself or lent the directory to a shared web user. A
// customer whose script runs in another customer's directory (one it may enter) stays
// its own account: Exim's U= names it exactly, and the directory's owner did not send.
bool IsSharedWebUser(std::string_view user) {
  for (std::string_view shared : kSharedWebUsers) {
    if (user == shared) return true;
  }
  return false;
}

bool OwnsItsDirectory(const EmailTransaction& r) {
  if (r.CWDOwner.empty() || r.CWDOwnerUid <= 0) return false;
  return r.User == r.CWDOwner || IsSharedWebUser(r.User);
}

// Whether a limit set for the arrival's directory (limits.directories) applies to it: a
// limit raised for a customer's directory serves that customer's own submissions and its
// site's shared web user, never another customer's script run from there. Where no owner
// was looked up (a replay; a directory gone before its line was read) it applies.
bool DirectoryLimitServes(const EmailTransaction& r) {
  return r.CWDOwner.empty() || r.User == r.CWDOwner || IsSharedWebUser(r.User);
}

// The accounts that the exemptions meant for the system cover (a whitelisted directory,
// "/"): root, Exim's own accounts and the whitelisted users. Never a customer.
bool IsSystemAccount(std::string_view user, const Config& config) {
  if (user == "root" || config.EmailMap.contains(user)) return true;
  return std::find(kEximAccounts.begin(), kEximAccounts.end(), user) != kEximAccounts.end();
}

// Names shown per list of an account finding.
constexpr size_t kAccountTopNames = 5;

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
          static_cast<size_t>(config->maxTrackedSenders > 0 ? config->maxTrackedSenders : 1)),
      accountCounters_(
          static_cast<size_t>(config->maxTrackedAccounts > 0 ? config->maxTrackedAccounts : 1),
          clock, logger) {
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
  MutexLock lock(senderStoreLock);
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
  if (kind == FindingKind::kAccount) return accountCounters_.CountedAfter(key, id);
  std::shared_ptr<SenderStats> stats;
  {
    MutexLock lock(senderStoreLock);
    keyBuffer_.assign(1, static_cast<char>('0' + static_cast<int>(kind)));
    keyBuffer_.append(key);
    auto it = senderStore.find(keyBuffer_);
    if (it == senderStore.end()) return {};
    stats = it->second.stats;
  }
  return stats->Counted.After(id);
}

size_t SenderRules::SenderCount() const {
  MutexLock lock(senderStoreLock);
  return senderStore.size();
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
  const bool script = kind == FindingKind::kLocalScript;
  sink_.SaveDB(Finding{
      .kind = kind,
      .time = r.Timestamp,
      .reference_id = r.MessageID,
      .source = std::string(SourceLabel(kind)),
      .sender = r.Sender,
      .cwd = r.CWD,
      .authsender = r.AuthUser,
      .timeinterval = std::move(interval),
      .remarks = !script || !r.Remarks.empty() ? r.Remarks
                 : r.User.empty()              ? std::string(kRemarksSubmitterUnknown)
                 : IsSharedWebUser(r.User)     ? std::string(kRemarksSharedWebUser)
                                               : r.Remarks,
      .transaction_log = r.LogLines,
      .account = AccountOf(kind, r, *judged_by_),
      .uid = script && OwnsItsDirectory(r) ? std::optional<int64_t>(r.CWDOwnerUid) : std::nullopt,
      .submitter = script ? r.User : std::string(),
      .messages = stats.Counted.Since(since)});
}

std::string SenderRules::AccountOf(FindingKind kind, const EmailTransaction& r,
                                   const Config& config) {
  switch (kind) {
    case FindingKind::kLocalScript:
      // The directory's owner; without a lookup (a replay), or for a directory of root's
      // (no customer's: a shared web user's site made by the administrator), the
      // submitting user.
      return OwnsItsDirectory(r) ? r.CWDOwner : r.User;
    case FindingKind::kLocalRelay:
      // Exim's own U=, the calling user: never the envelope sender, which the customer
      // writes (sendmail -f anyone@another-customer.example).
      return r.User;
    case FindingKind::kAuthenticated: {
      if (owners_ == nullptr) return {};
      owners_->Refresh(config.accountMap);
      const DomainOwnerMap* map = owners_->Current();
      if (map == nullptr) return {};
      const std::string_view login = LoginName(r.AuthUser);
      const size_t at = login.rfind('@');
      if (at == std::string_view::npos) {
        return map->accounts.contains(login) ? std::string(login) : std::string();
      }
      return std::string(map->OwnerOf(login.substr(at + 1)));
    }
    case FindingKind::kDirectSmtp:
    case FindingKind::kForgedLogLines:
    case FindingKind::kAccount:
    case FindingKind::kOther:
      break;
  }
  return {};
}

std::string_view SenderRules::arrivalAccount(FindingKind kind, const EmailTransaction& r,
                                             const Config& config) {
  if (accounts_ != nullptr) return accounts_->AccountOf(r, kind);
  arrivalAccount_ = AccountOf(kind, r, config);
  return arrivalAccount_;
}

void SenderRules::countAccount(const EmailTransaction& r, const Config& config,
                               std::string_view account) {
  if (account.empty() || account == "root" || config.EmailMap.contains(account)) return;
  Thresholds t{.hourly = config.accountHourlyThreshold, .minute = config.accountMinuteThreshold};
  if (const ThresholdLimit* own = config.limits.Find(LimitScope::kAccount, account)) {
    if (own->hourly > 0) t.hourly = own->hourly;
    if (own->minute > 0) t.minute = own->minute;
  }
  if (t.hourly <= 0 && t.minute <= 0) return;
  std::shared_ptr<AccountStats> stats = accountCounters_.Get(account);
  const MonoTime now = clock_.Now();
  stats->counted.Add(now, r.MessageID);
  stats->mix.Add(now, r.CWD, r.Sender, LoginName(r.AuthUser));
  const int64_t h = stats->hour.AddAndCount(std::chrono::hours(1));
  const int64_t m = stats->minute.AddAndCount(std::chrono::minutes(1));
  if (t.hourly > 0 && h == t.hourly) reportAccount(r, account, *stats, true, h);
  if (t.minute > 0 && m == t.minute) reportAccount(r, account, *stats, false, m);
}

void SenderRules::reportAccount(const EmailTransaction& r, std::string_view account,
                                const AccountStats& stats, bool hourly, int64_t count) {
  const std::chrono::nanoseconds span =
      hourly ? std::chrono::nanoseconds(std::chrono::hours(1)) : std::chrono::minutes(1);
  const MonoTime since = clock_.Now() - span;
  const AccountMix::Tops tops = stats.mix.Top(since, kAccountTopNames);
  const std::string directories = TopText(tops[AccountMix::kDirectories]);
  const std::string senders = TopText(tops[AccountMix::kSenders]);
  const std::string logins = TopText(tops[AccountMix::kLogins]);
  auto shown = [](const std::string& list) { return list.empty() ? std::string("none") : list; };
  logger_.Printf(Severity::kWarning,
                 "High Account Rate per {} {} {} (directories: {}; senders: {}; logins: {})",
                 hourly ? "Hour" : "Minute", account, count, shown(directories), shown(senders),
                 shown(logins));
  std::optional<int64_t> uid;
  if (OwnsItsDirectory(r) && r.CWDOwner == account) uid = r.CWDOwnerUid;
  sink_.SaveDB(Finding{.kind = FindingKind::kAccount,
                       .time = r.Timestamp,
                       .reference_id = r.MessageID,
                       .source = std::string(kSourceAccount),
                       .sender = std::string(account),
                       .cwd = directories,
                       .authsender = logins,
                       .timeinterval = hourly ? PerHour(count) : PerMinute(count),
                       .remarks = fmt::format("Account total {} in 1 {}; senders: {}", count,
                                              hourly ? "hour" : "minute", shown(senders)),
                       .transaction_log = r.LogLines,
                       .account = std::string(account),
                       .uid = uid,
                       .messages = stats.counted.Since(since)});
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
  record.CountedUnder.clear();
  if (!record.BounceOf.empty()) {
    bounceRules(record, config);
    return;
  }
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
  // A system directory exempts the system's own accounts; a customer's script that
  // stands in one counts for the customer like anywhere else.
  bool system_directory = cwd == "/";
  for (const std::string& prefix : config.WhitelistCwdPrefixes) {
    if (system_directory) break;
    system_directory = cwd.starts_with(prefix);
  }
  if (system_directory && IsSystemAccount(record.User, config)) return;
  LocalScriptKey(cwd, record.User, &scriptKey_);
  countAndJudge(record, config, FindingKind::kLocalScript, scriptKey_);
}

void SenderRules::bounceRules(EmailTransaction& record, const Config& config) {
  // Exim's bounce counts where the message it returns counted (or, for a message that
  // never arrived, where its submission stood): the finding carries that message's
  // columns, the bounce's own ID and line.
  FindingKind kind = FindingKind::kOther;
  if (!DecodeCountedUnder(record.BounceOf, &kind, record)) return;
  if (record.Sender.empty()) record.Sender.assign("<>");
  switch (kind) {
    case FindingKind::kLocalScript:
      if (IsSystemAccount(record.User, config)) return;
      LocalScriptKey(record.CWD, record.User, &scriptKey_);
      countAndJudge(record, config, kind, scriptKey_);
      return;
    case FindingKind::kLocalRelay:
      countAndJudge(record, config, kind, record.Sender);
      return;
    case FindingKind::kAuthenticated:
      countAndJudge(record, config, kind, LoginName(record.AuthUser));
      return;
    case FindingKind::kDirectSmtp:
    case FindingKind::kForgedLogLines:
    case FindingKind::kAccount:
    case FindingKind::kOther:
      return;
  }
}

void SenderRules::localRelayRules(EmailTransaction& record, const Config& config) {
  // Every local submission without a directory, whatever its local-* protocol
  // (sendmail -bs gives local-esmtp).
  if (!IsLocalProtocol(record.Protocol)) return;
  // Only root's own mail is exempt: an address that merely holds "root@" is anyone's.
  if (record.Sender == "<>") return;
  if (record.Sender.find('@') != std::string::npos && LocalPart(record.Sender) == "root") return;
  countAndJudge(record, config, FindingKind::kLocalRelay, record.Sender);
}

void SenderRules::authenticatedUserRules(EmailTransaction& record, const Config& config) {
  // One account, one counter, whichever mechanism it authenticated with.
  const std::string_view login = LoginName(record.AuthUser);
  const auto& emails = config.EmailMap;
  if (emails.contains(login)) return;
  if (emails.contains(record.AuthUser)) return;
  countAndJudge(record, config, FindingKind::kAuthenticated, login);
}

Thresholds SenderRules::thresholdsFor(const EmailTransaction& record, const Config& config,
                                      FindingKind kind, std::string_view key) {
  const Thresholds global{.hourly = config.hourlyThreshold, .minute = config.minuteThreshold};
  const LimitTable& limits = config.limits;
  if (limits.empty()) return global;
  LimitKeys keys{.ownName = key};
  switch (kind) {
    case FindingKind::kLocalScript:
      // A script names any envelope sender it likes: its directory and account are what
      // it is known by, so a domain's limit never applies to it. Its key holds the
      // submitter too; the limit is the directory's, for its owner's submissions.
      keys.own = LimitScope::kDirectory;
      keys.ownName =
          DirectoryLimitServes(record) ? std::string_view(record.CWD) : std::string_view();
      break;
    case FindingKind::kLocalRelay:
      // Its envelope sender is the submitter's choice too: a domain's limit, raised for
      // the customer that owns the domain, would otherwise serve any customer naming it.
      keys.own = LimitScope::kSender;
      break;
    case FindingKind::kAuthenticated:
    case FindingKind::kDirectSmtp:
    case FindingKind::kForgedLogLines:
    case FindingKind::kAccount:
    case FindingKind::kOther:
      // Authenticated users: the login's domain, the mailbox's own, not the envelope
      // sender the client chose.
      keys.own = LimitScope::kLogin;
      keys.domain = DomainPart(key);
      break;
  }
  // Found once per arrival by countAndJudge while some account has a limit.
  if (limits.Has(LimitScope::kAccount)) keys.account = arrivalAccount_;
  return ThresholdsFor(limits, keys, global);
}

void SenderRules::countAndJudge(EmailTransaction& record, const Config& config, FindingKind kind,
                                std::string_view key) {
  std::shared_ptr<SenderStats> stats = GetOrCreateSenderStats(kind, key);
  if (metrics_ != nullptr) {
    switch (kind) {
      case FindingKind::kLocalScript:
        metrics_->arrivalsLocalScript.Add();
        break;
      case FindingKind::kLocalRelay:
        metrics_->arrivalsLocalRelay.Add();
        break;
      case FindingKind::kAuthenticated:
        metrics_->arrivalsAuthenticated.Add();
        break;
      case FindingKind::kDirectSmtp:
      case FindingKind::kForgedLogLines:
      case FindingKind::kAccount:
      case FindingKind::kOther:
        break;
    }
  }
  // The account counts every arrival its keys count, before any of their rules can end
  // the check.
  arrivalAccount_.clear();
  if (config.accountHourlyThreshold > 0 || config.accountMinuteThreshold > 0 ||
      config.limits.Has(LimitScope::kAccount)) {
    const std::string_view account = arrivalAccount(kind, record, config);
    if (account.data() != arrivalAccount_.data()) arrivalAccount_.assign(account);
    countAccount(record, config, arrivalAccount_);
  }
  const MonoTime now = clock_.Now();
  stats->Counted.Add(now, record.MessageID);
  EncodeCountedUnder(kind, record, &record.CountedUnder);
  const int64_t h = stats->SentWindowHourly.AddAndCount(std::chrono::hours(1));
  const int64_t m = stats->SentWindowMinute.AddAndCount(std::chrono::minutes(1));
  const Thresholds thresholds = thresholdsFor(record, config, kind, key);

  for (const ThresholdRule& rule : kThresholdRules) {
    if (rule.kind != kind) continue;
    const bool hourly = rule.window == Window::kHour;
    const int64_t count = hourly ? h : m;
    const int64_t whole = hourly ? thresholds.hourly : thresholds.minute;
    const int64_t threshold = rule.trigger == Trigger::kThreshold ? whole : whole / 2;
    if (count != threshold) continue;
    if (Stops(rule.stopsBeforeLog, record, config)) return;
    if (rule.trigger == Trigger::kHalfWithSpamSubject && !remarkSpamSubject(record, config)) {
      continue;
    }
    logRate(rule.label, rule.name == LoggedName::kDirectory ? record.CWD : record.Sender, count);
    if (Stops(rule.stopsAfterLog, record, config)) return;
    const std::chrono::nanoseconds span =
        hourly ? std::chrono::nanoseconds(std::chrono::hours(1)) : std::chrono::minutes(1);
    report(record, kind, hourly ? PerHour(threshold) : PerMinute(threshold), *stats, now - span);
  }
}

void SenderRules::CleanupSenderStore() {
  MutexLock lock(senderStoreLock);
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
  accountCounters_.Cleanup();
  if (removed > 0) {
    logger_.Printf("🗑️ Cleanup: Removed {} inactive senders. Active: {}\n", removed,
                   before - removed);
  }
}

}  // namespace mw
