// Reading the event database as an administrator's sqlite3 would: through a read-only
// connection of its own, waiting up to 5 s for the service's lock.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace mw::testing {

using Rows = std::vector<std::vector<std::string>>;

// The rows of `sql` on the database at `db_path`, every value as text (embedded NUL
// bytes kept); SQL NULL is given as "NULL". The open or query error otherwise.
Result<Rows> QueryRows(const std::string& db_path, const std::string& sql);

// A consistent copy of the database at `from` (its WAL content included) written to the
// new file `to`, as an administrator's backup (`VACUUM INTO`).
Status BackUpDatabase(const std::string& from, const std::string& to);

}  // namespace mw::testing
