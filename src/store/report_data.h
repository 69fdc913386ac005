// What the HTML report shows, read from the event database in a handful of grouped
// queries, so its size depends on the number of hours and the top lists, not on the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace mw {

// A row's class, from its source and remarks: authenticated, local_script, local_relay,
// direct_smtp, account, or other (forged log lines, a row another program wrote).
inline constexpr const char* kReportClasses[] = {"authenticated", "local_script", "local_relay",
                                                 "direct_smtp",   "account",      "other"};

struct HourCount {
  std::string hour{};  // "YYYY-MM-DD HH", local time as stored
  std::string cls{};   // one of kReportClasses
  int64_t count = 0;
};

struct TopEntry {
  std::string key{};     // sender or directory
  std::string detail{};  // the classes it was found under, comma-separated
  int64_t count = 0;
  std::string last{};  // time of the latest finding
};

struct DirectSmtpAccount {
  std::string account{};  // the row's account (sender in rows stored before that column)
  std::string uid{};      // the row's UID (source in rows stored before that column)
  int64_t attempts = 0;
  int64_t sourceAddresses = 0;  // distinct "SourceIP:<address>:<port>" texts
  std::string last{};
};

struct DirectSmtpProcess {
  std::string account{};
  std::string cwd{};  // the process's working directory; empty when it was not named
  int64_t attempts = 0;
  std::string last{};
};

// One account's findings: every row whose account column names it.
struct AccountSummary {
  std::string account{};
  int64_t findings = 0;         // rows of any kind
  int64_t accountFindings = 0;  // of them, the account counter's own
  std::string classes{};        // the classes of its rows, comma-separated
  std::string last{};
};

struct LatestRow {
  int64_t id = 0;
  std::string time, reference_id, source, sender, cwd, authsender, timeinterval, remarks;
  std::string cls{};
};

struct ReportData {
  int64_t total = 0;
  std::vector<HourCount> hours{};  // ordered by hour, then class
  std::vector<TopEntry> topSenders{};
  std::vector<TopEntry> topDirectories{};
  std::vector<AccountSummary> accounts{};  // most findings first; empty without the column
  std::vector<DirectSmtpAccount> directAccounts{};
  std::vector<DirectSmtpProcess> directProcesses{};
  std::vector<LatestRow> latest{};  // newest first
};

struct ReportQuery {
  std::string since{};  // rows whose time is at or after this text ("YYYY-MM-DD HH:MM:SS")
  size_t top = 10;
  size_t latest = 50;
};

// Opens the database read-only (SQLITE_OPEN_READONLY; never creating it) and reads what
// the report shows. Errors are SQLite's, or "<path>: no such file".
Result<ReportData> ReadReportData(const std::string& db_path, const ReportQuery& query);

}  // namespace mw
