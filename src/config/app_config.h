// The configuration: the file's values as written, and what the service makes of
// them. Built once by LoadConfig before any task starts; read without locks afterwards.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/string_hash.h"

namespace mw {

// The configuration file's values as written; keys that are absent keep these defaults.
struct AppConfig {
  std::string LibpcabSwitch;                      // "libpcap"
  int64_t HourlyThreshold = 0;                    // "hourly_threshold"
  int64_t MinuteThreshold = 0;                    // "min_threshold"
  std::vector<std::string> WhitelistIPs;          // "whitelist_ips"
  std::vector<std::string> WhitelistEmails;       // "whitelist_emailids"
  std::vector<std::string> WhitelistCwdPrefixes;  // "whitelist_cwd_prefixes"
  std::vector<std::string> SpamPatterns;          // "spam_patterns"
  int64_t MaxTrackedMessages = 0;                 // "max_tracked_messages"
  int64_t MaxTrackedSenders = 0;                  // "max_tracked_senders"
  std::vector<int64_t> DirectSmtpPorts = {25};    // "direct_smtp_ports"; null empties it
  std::string MetricsListen;                      // "metrics_listen"; empty: no listener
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

// Everything the configuration decides for the life of the process.
struct Config {
  AppConfig file;  // the values as written, for reports on the file itself
  // A threshold of 0 in the file means the default.
  int64_t hourlyThreshold = kDefaultHourlyThreshold;
  int64_t minuteThreshold = kDefaultMinuteThreshold;
  // Table limits; 0 or less in the file means the default.
  int64_t maxTrackedMessages = kDefaultMaxTrackedMessages;
  int64_t maxTrackedSenders = kDefaultMaxTrackedSenders;
  bool packetMonitor = false;  // "libpcap" is exactly "enable"
  // TCP destination ports whose SYNs the packet monitor judges: the file's list without
  // repeats, in file order; an empty list means the default, port 25 alone.
  std::vector<uint16_t> directSmtpPorts = {25};
  // Where the metrics listener binds ("127.0.0.1:9469", "[::1]:9469"); checked when the
  // file is read; empty: no listener.
  std::string metricsListen;
  StringSet IPMap;     // built-in addresses + WhitelistIPs
  StringSet EmailMap;  // built-in names + WhitelistEmails
  // The built-in prefixes first, then the file's.
  std::vector<std::string> WhitelistCwdPrefixes;
  // The usable SpamPatterns compiled as "(?i)" + text, in file order; an invalid one is
  // left out.
  std::vector<std::shared_ptr<const RE2>> CompiledPatterns;
};

}  // namespace mw
