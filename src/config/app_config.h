// The configuration: the file's values as written, and what the service makes of
// them. Built once by LoadConfig before any task starts; read without locks afterwards.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/string_hash.h"
#include "config/exim_log_setting.h"
#include "config/ip_ranges.h"
#include "config/limits.h"

namespace mw {

// What to do about the sender of a finding ("actions" object).
enum class ActionKind { kNone, kHold, kCommand };

// "none", "hold", "command".
const char* ActionKindName(ActionKind kind);

// The "alerts" object: where findings are sent. Every channel is off when its key is
// absent, null or empty.
struct AlertsConfig {
  std::vector<std::string> emailTo;  // "email_to": recipients of `sendmail -t`
  std::string webhookUrl;            // "webhook_url": http:// or https://
  std::vector<std::string> command;  // "command": absolute program path, then arguments
  int64_t quietMinutes = 15;         // "quiet_minutes"; 0 or less means 15, at most 1440

  bool anyChannel() const { return !emailTo.empty() || !webhookUrl.empty() || !command.empty(); }
  bool operator==(const AlertsConfig&) const = default;
};

// The "actions" object: what is done about a finding's sender, per finding class.
struct ActionsConfig {
  ActionKind localScript = ActionKind::kNone;    // "local_script"
  ActionKind localRelay = ActionKind::kNone;     // "local_relay"
  ActionKind authenticated = ActionKind::kNone;  // "authenticated"
  ActionKind directSmtp = ActionKind::kNone;     // "direct_smtp"; never kHold
  ActionKind account = ActionKind::kNone;        // "account": account findings
  std::vector<std::string> command;              // "command": absolute program path, arguments
  bool dryRun = false;                           // "dry_run"

  bool anyHold() const {
    return localScript == ActionKind::kHold || localRelay == ActionKind::kHold ||
           authenticated == ActionKind::kHold || account == ActionKind::kHold;
  }
  bool anyAction() const {
    return localScript != ActionKind::kNone || localRelay != ActionKind::kNone ||
           authenticated != ActionKind::kNone || directSmtp != ActionKind::kNone ||
           account != ActionKind::kNone;
  }
  bool operator==(const ActionsConfig&) const = default;
};

// The connection hook ("direct_smtp_guard"): off, detect, or block.
enum class GuardMode { kOff, kDetect, kBlock };

// "off", "detect", "block".
const char* GuardModeName(GuardMode mode);

// The "direct_smtp_guard" object (or a plain mode text): the connection hook that sees
// every connect() to the watched ports (direct_smtp_ports).
struct GuardConfig {
  GuardMode mode = GuardMode::kOff;      // "mode"
  std::vector<std::string> allowUsers;   // "allow_users": accounts whose connects pass
  std::vector<std::string> allowGroups;  // "allow_groups": primary groups whose connects pass
  bool dryRun = false;                   // "dry_run": block only says what it would block
  std::string cgroup;                    // "cgroup": the cgroup v2 directory to attach to;
                                         // empty: the hierarchy's root
  bool operator==(const GuardConfig&) const = default;
};

inline constexpr int64_t kDefaultQuietMinutes = 15;
// A longer quiet period is cut to a day: alerts a day late are no alerts.
inline constexpr int64_t kMaxQuietMinutes = 24 * 60;

// One operator pattern in its two compiled forms (see Config::CompiledPatterns).
// `folded` is null in the unlikely case that the folded text does not compile.
struct SpamPattern {
  std::shared_ptr<const RE2> asWritten;
  std::shared_ptr<const RE2> folded;
};

// The configuration file's values as written; keys that are absent keep these defaults.
struct AppConfig {
  std::string PacketMonitorSwitch;                // "libpcap"
  int64_t HourlyThreshold = 0;                    // "hourly_threshold"
  int64_t MinuteThreshold = 0;                    // "min_threshold"
  std::vector<std::string> WhitelistIPs;          // "whitelist_ips"
  std::vector<std::string> WhitelistEmails;       // "whitelist_emailids"
  std::vector<std::string> WhitelistCwdPrefixes;  // "whitelist_cwd_prefixes"
  std::vector<std::string> SpamPatterns;          // "spam_patterns"
  int64_t MaxTrackedMessages = 0;                 // "max_tracked_messages"
  int64_t MaxTrackedSenders = 0;                  // "max_tracked_senders"
  std::vector<int64_t> DirectSmtpPorts = {25};    // "direct_smtp_ports"; null empties it
  int64_t RetentionDays = 0;                      // "retention_days"
  // "alerts" and "actions": the objects' values as written (quietMinutes 0 when absent).
  AlertsConfig Alerts{.quietMinutes = 0};
  ActionsConfig Actions;
  GuardConfig Guard;                   // "direct_smtp_guard"
  std::string MetricsListen;           // "metrics_listen"; empty: no listener
  std::string EximLog;                 // "exim_log"; checked when the file is read
  int64_t AccountHourlyThreshold = 0;  // "account_hourly_threshold"
  int64_t AccountMinuteThreshold = 0;  // "account_min_threshold"
  int64_t MaxTrackedAccounts = 0;      // "max_tracked_accounts"
  std::string AccountMap;              // "account_map"; empty: the panel's map
  std::vector<LimitEntry> Limits;      // "limits", scope by scope in file order
};

inline constexpr int64_t kDefaultHourlyThreshold = 50;
inline constexpr int64_t kDefaultMinuteThreshold = 10;
// Messages the transaction table holds at most: some 60 messages a second for the
// 30-40 minutes a record lives, several times what the busiest shared servers log, at
// under 200 bytes a record.
inline constexpr int64_t kDefaultMaxTrackedMessages = 500'000;
// Senders the sender table holds at most: far more than the busiest shared servers
// count within an hour, at a few hundred bytes each.
inline constexpr int64_t kDefaultMaxTrackedSenders = 100'000;
// Account counters held at most: more accounts than a shared server hosts, at up to
// some 50 KiB each while an account sends a thousand messages an hour.
inline constexpr int64_t kDefaultMaxTrackedAccounts = 10'000;

// Everything the configuration decides for the life of the process.
struct Config {
  AppConfig file;  // the values as written, for reports on the file itself
  // A threshold of 0 in the file means the default.
  int64_t hourlyThreshold = kDefaultHourlyThreshold;
  int64_t minuteThreshold = kDefaultMinuteThreshold;
  // Table limits; 0 or less in the file means the default.
  int64_t maxTrackedMessages = kDefaultMaxTrackedMessages;
  int64_t maxTrackedSenders = kDefaultMaxTrackedSenders;
  int64_t maxTrackedAccounts = kDefaultMaxTrackedAccounts;
  // Account counters' thresholds; 0 (also for 0 or less in the file): off.
  int64_t accountHourlyThreshold = 0;
  int64_t accountMinuteThreshold = 0;
  // The domain owner map named in the file; empty: the panel's map, when there is one.
  std::string accountMap;
  bool packetMonitor = false;  // "libpcap" is exactly "enable"
  // TCP destination ports whose SYNs the packet monitor judges: the file's list without
  // repeats, in file order; an empty list means the default, port 25 alone.
  std::vector<uint16_t> directSmtpPorts = {25};
  // Days a stored finding is kept; 0 (also for 0 or less in the file): for ever.
  int64_t retentionDays = 0;
  // Where the metrics listener binds ("127.0.0.1:9469", "[::1]:9469"); checked when the
  // file is read; empty: no listener.
  std::string metricsListen;
  // Which Exim log the follower reads ("exim_log").
  EximLogSetting eximLog;
  StringSet IPMap;  // built-in addresses + WhitelistIPs, each matched as written
  // The entries of IPMap that are an address or a range ("192.0.2.0/24"), matched by
  // value: another spelling of an address, or one inside a range, matches too.
  IPRangeSet whitelistRanges;
  StringSet EmailMap;  // built-in names + WhitelistEmails
  // The built-in prefixes first, then the file's.
  std::vector<std::string> WhitelistCwdPrefixes;
  // The usable SpamPatterns compiled as "(?i)" + text, in file order; an invalid one is
  // left out. Each comes in two forms: as written, matched against the subject, and
  // with its literal characters folded (config/text_fold.h), matched against the folded
  // subject.
  std::vector<SpamPattern> CompiledPatterns;
  // The thresholds of "limits", for the arrivals they name.
  LimitTable limits;
  // Alert channels and actions; quietMinutes is the effective quiet period.
  AlertsConfig alerts;
  ActionsConfig actions;
  // The connection hook, as in the file.
  GuardConfig guard;
};

}  // namespace mw
