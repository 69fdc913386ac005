// What `mailwarden check` says about a configuration file beyond whether it loads, and
// what a reload changed. The service itself stays silent about these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"

namespace mw {

// Warnings about a file that loads: unknown keys (with the nearest known key), keys
// given more than once, patterns that are dropped and why, thresholds and limits that
// are zero or negative, a "libpcap" value that leaves the packet monitor off although
// it says something. `text` is the file's text and `config` what it loaded to.
std::vector<std::string> CheckConfigFile(std::string_view text, const Config& config);

// What of the configuration runs Exim and so, under the service's unit, needs the Exim
// helper: "holds and mail alerts", "holds" (a dry run too reads spool headers), "mail
// alerts", or empty.
std::string NeedsEximHelper(const Config& config);

// The known key nearest to `key` (letter case ignored), or empty when none is close.
std::string NearestConfigKey(std::string_view key);

// One text per setting that differs between two loaded configurations
// ("hourly_threshold 50 -> 5", "whitelist_ips +192.0.2.7"); empty when none does.
// Settings that take effect only at the next start say so.
std::vector<std::string> DescribeConfigChanges(const Config& before, const Config& after);

}  // namespace mw
