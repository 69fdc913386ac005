// The one mapping between a row of emailreports and a StoredFinding: what every reader of
// whole rows selects, and how the result row becomes a struct.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "finding/finding.h"

namespace mw {

// One row of emailreports: its id, its columns, and its typed columns.
struct StoredFinding {
  int64_t id = 0;
  // The columns; .kind, .account, .uid and .submitter from the typed columns (for a row
  // stored before they existed: the kind of KindSQL, no account, UID or submitter).
  // .messages stays empty.
  Finding finding{};
  std::optional<std::string> action{};  // the action column; nullopt for NULL
  bool operator==(const StoredFinding&) const = default;
};

// The select list, for "SELECT <list> FROM emailreports ...": id, the nine text columns,
// action, the kind (KindSQL), account, uid and submitter. A database without the typed columns (not
// opened by the service since they came) reads them as NULL.
Result<std::string> RowColumnsSQL(sqlite3* db);

// The current result row of a statement that selects RowColumnsSQL. NULL text columns
// other than action read as empty text.
StoredFinding ReadRow(sqlite3_stmt* st);

}  // namespace mw
