// Looking at the event database without changing it (for `mailwarden check`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace mw {

// The columns of emailreports that a database must already have, in the order of the
// table's definition. The typed columns after them (schema.h) are not among them: the
// service adds those itself when it opens the database.
inline constexpr const char* kEventColumns[] = {
    "id",         "time",         "reference_id", "source",          "sender", "cwd",
    "authsender", "timeinterval", "remarks",      "transaction_log", "action"};

struct EventDbInspection {
  bool exists = false;                      // a file is at the path
  bool table = false;                       // it holds the table emailreports
  std::vector<std::string> missingColumns;  // columns of emailreports it lacks
  int64_t rows = 0;                         // rows in emailreports
};

// Opens the database read-only (never creating it) and looks at its table. Errors are
// SQLite's ("file is not a database", "unable to open database file").
Result<EventDbInspection> InspectEventDb(const std::string& path);

}  // namespace mw
