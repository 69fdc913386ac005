// Reading stored findings for an administrator, without changing the database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "finding/finding.h"

namespace mw {

// Which rows to read. Empty texts do not filter. Every value is bound as a parameter.
struct FindingFilter {
  // Rows whose time is this "YYYY-MM-DD HH:MM:SS" text or later (the table's stamps
  // compare as text in time order).
  std::string since{};
  // Rows whose sender, cwd or authsender holds this text (ASCII letters in any case).
  std::string sender{};
  // Rows whose source is this text, ignoring spaces around it and ASCII letter case
  // ("local directory" finds " Local Directory").
  std::string source{};
  // Rows whose account column is exactly this account (rows stored before the column
  // existed have none).
  std::string account{};
  // The newest `limit` matching rows; 0: all of them.
  int64_t limit = 0;
};

struct StoredFindings {
  std::vector<Finding> rows;  // oldest first (in the order they were stored)
  bool more = false;          // the limit left out older matching rows
};

// Opens the database at `path` read-only (SQLITE_OPEN_READONLY: never created, never
// written, safe while the service writes) and reads the matching rows. SQL NULL reads
// as empty text. Errors are SQLite's texts ("unable to open database file",
// "no such table: emailreports").
Result<StoredFindings> ReadFindings(const std::string& path, const FindingFilter& filter);

}  // namespace mw
