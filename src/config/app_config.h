// The configuration record and the process-wide thresholds. Filled once by LoadConfig
// before any task starts; read without locks afterwards.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace mw {

struct AppConfig {
  std::string LibpcabSwitch;                 // "libpcap"
  int64_t HourlyThreshold = 0;               // "hourly_threshold"
  int64_t MinuteThreshold = 0;               // "min_threshold"
  std::vector<std::string> WhitelistIPs;     // "whitelist_ips"
  std::vector<std::string> WhitelistEmails;  // "whitelist_emailids"
  // "whitelist_cwd_prefixes"; after loading the built-in prefixes come first.
  std::vector<std::string> WhitelistCwdPrefixes;
  std::vector<std::string> SpamPatterns;  // "spam_patterns", as written
  // Derived: the usable SpamPatterns compiled as "(?i)" + text, in file order.
  std::vector<std::shared_ptr<const RE2>> CompiledPatterns;
  std::unordered_set<std::string> IPMap;     // built-in addresses + WhitelistIPs
  std::unordered_set<std::string> EmailMap;  // built-in names + WhitelistEmails
};

inline constexpr int64_t kDefaultHourlyThreshold = 50;
inline constexpr int64_t kDefaultMinuteThreshold = 10;

// Everything the configuration decides for the life of the process.
struct Config {
  AppConfig appConfig;
  int64_t hourlyThreshold = kDefaultHourlyThreshold;
  int64_t minuteThreshold = kDefaultMinuteThreshold;
};

}  // namespace mw
