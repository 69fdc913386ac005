// `mailwarden report --html FILE [--since 7d] [--db PATH]`: the HTML report of the event
// database, read-only, written atomically.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/clock.h"

namespace mw {

// The report file's mode: the findings name customers and their scripts.
inline constexpr unsigned kReportFileMode = 0640;

struct ReportOptions {
  std::string htmlPath{};
  std::string since = "7d";
  std::string dbPath{};
};

struct ReportOutcome {
  std::string out{};  // for standard output
  std::string err{};  // for standard error
  int status = 0;     // 0 written, 1 failed
};

ReportOutcome RunReport(const ReportOptions& options, WallTime now);

}  // namespace mw
