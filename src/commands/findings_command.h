// `mailwarden findings`: the stored findings, filtered, as a table that fits the
// terminal, as CSV (RFC 4180) or as JSON Lines. Reads the database read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "finding/finding.h"
#include "platform/clock.h"

namespace mw {

enum class FindingsFormat { kTable, kJson, kCsv };

inline constexpr int64_t kDefaultFindingsLimit = 100;

struct FindingsOptions {
  std::string since;                      // --since as given; empty: no limit in time
  std::string sender;                     // --sender
  std::string source;                     // --source
  std::string account;                    // --account: the account column, exactly
  int64_t limit = kDefaultFindingsLimit;  // --limit; 0: all
  FindingsFormat format = FindingsFormat::kTable;
  std::string dbPath;  // --db; empty: the service's database
};

// The first stored time that --since admits, as "YYYY-MM-DD HH:MM:SS": for a duration
// (a whole number followed by s, m, h, d or w: "30m", "1h", "7d") `now` minus it, for a
// date "YYYY-MM-DD" its midnight, for "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS" that
// moment (local time, like the table's stamps). Errors name what was expected.
Result<std::string> SinceCutoff(std::string_view text, WallTime now);

// `text` made safe to print on a terminal: control characters (C0, DEL, C1), bytes
// that start no valid UTF-8 sequence and the bidirectional overrides that reorder what
// follows are shown as \xHH or \uHHHH escapes; everything else is kept. `width` gets
// the number of characters of the result.
std::string TerminalSafe(std::string_view text, size_t* width = nullptr);

// The rows as a table at most `columns` wide (a minimum layout when that is too
// narrow): TIME, SOURCE, SENDER (the directory for a local script), INTERVAL, REMARKS.
// A cell that does not fit is cut and ends with "…".
std::string FormatFindingsTable(const std::vector<Finding>& rows, int columns);

// The rows as CSV per RFC 4180: a header of the column names, CRLF line ends, a field
// quoted when it holds a comma, a quote, CR or LF or starts or ends with a space. A field
// that starts with "=", "+", "-", "@", tab or CR (a formula to a spreadsheet) is quoted
// and gets a leading "'", so a spreadsheet shows it as text; every other byte is kept.
std::string FormatFindingsCsv(const std::vector<Finding>& rows);

// Runs the command at time `now`; `columns` is the width for the table. Exit status 0
// (also when no database exists yet: that is said on `err_fd`), 1 when the database
// cannot be read, 2 for a --since that does not parse.
int RunFindings(const FindingsOptions& options, WallTime now, int columns, int out_fd, int err_fd);

}  // namespace mw
