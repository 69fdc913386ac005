/*
 * Examines an event database without changing it: whether the file exists, whether it has the
 * table, which expected columns are absent and how many rows it holds. Each step runs only if the
 * one before found something, and what is not reached keeps its default.
 */
#include "report/db_inspect.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "report/read_only_db.h"

namespace mw {

Result<EventDbInspection> InspectEventDb(const std::string& path) {
  EventDbInspection out;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  Result<sqlite3*> opened = OpenReadOnlyDatabase(path, 5000);
  if (!opened.ok()) return opened.error();
  sqlite3* db = opened.value();
  std::vector<std::string> columns;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA table_info(emailreports)", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(stmt, 1);
      if (name != nullptr) columns.emplace_back(reinterpret_cast<const char*>(name));
    }
  }
  sqlite3_finalize(stmt);
  // rc holds the prepare's failure or the last step's result, so this one test covers both.
  if (rc != SQLITE_DONE) {
    Error err(sqlite3_errmsg(db));
    sqlite3_close(db);
    return err;
  }
  out.table = !columns.empty();
  if (out.table) {
    for (const char* c : kEventColumns) {
      if (std::find(columns.begin(), columns.end(), c) == columns.end()) {
        out.missingColumns.emplace_back(c);
      }
    }
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM emailreports", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      out.rows = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace mw
