// A read-only connection to the event database, for the commands and tasks that read it
// beside the service's writer.
#pragma once

#include <sqlite3.h>

#include <string>

#include "common/result.h"

namespace mw {

// Opens the database at `path` with SQLITE_OPEN_READONLY (never creating or changing it;
// in WAL mode a reader does not hold up the writer) plus `extra_flags`, waiting up to
// `busy_ms` for a lock. The connection, for the caller to close; or SQLite's error
// ("unable to open database file", "file is not a database").
Result<sqlite3*> OpenReadOnlyDatabase(const std::string& path, int busy_ms, int extra_flags = 0);

}  // namespace mw
