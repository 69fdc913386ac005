// The "exim_log" setting: which file the log follower reads. Exim's own `log_file_path`
// can be copied into it as it stands: "%s" becomes "main", and "%D" (YYYYMMDD) or "%M"
// (YYYYMM) in the file name make a log of one file a day or a month.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace mw {

struct EximLogSetting {
  enum class Kind {
    kCandidates,  // absent or empty: the first of the built-in paths that exists
    kFile,        // exactly this file
    kDated,       // the newest file of a pattern holding %D or %M
    kSyslog,      // a file that syslog writes Exim's lines into ("syslog:/var/log/mail.log")
  };
  Kind kind = Kind::kCandidates;
  // kFile and kSyslog: the file. kDated: the pattern, "%s" already replaced by "main",
  // "%D" and "%M" kept. kCandidates: empty.
  std::string path;

  bool operator==(const EximLogSetting&) const = default;
};

inline constexpr std::string_view kSyslogPrefix = "syslog:";

// Reads the value of "exim_log". Errors name what is wrong ("config field exim_log: ...").
Result<EximLogSetting> ParseEximLogSetting(std::string_view text);

// "default (the built-in paths)", "/var/log/exim/mainlog", "/var/log/exim/mainlog-%D
// (one file a day)", "syslog:/var/log/mail.log": the setting for `check` and reloads.
std::string DescribeEximLogSetting(const EximLogSetting& setting);

}  // namespace mw
