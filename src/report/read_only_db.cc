/*
 * Opens an SQLite database for reading only and hands the connection to the caller.
 */
#include "report/read_only_db.h"

namespace mw {

Result<sqlite3*> OpenReadOnlyDatabase(const std::string& path, int busy_ms, int extra_flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | extra_flags, nullptr) !=
      SQLITE_OK) {
    Error err(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    // SQLite may give a handle even on failure; it must be closed.
    sqlite3_close(db);
    return err;
  }
  sqlite3_busy_timeout(db, busy_ms);
  return db;
}

}  // namespace mw
