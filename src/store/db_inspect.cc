/*
 * Inspects the event database in steps, each needing the one before: the file's presence, the
 * table's columns, then the row count. A missing file or table is a finding in the result, not an
 * error.
 */
#include "store/db_inspect.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "store/sqlite.h"

namespace mw {

Result<EventDbInspection> InspectEventDb(const std::string& path) {
  EventDbInspection out;
  struct stat st;
  // Whatever makes stat fail, an unreadable directory included, gives exists = false and no error.
  if (::stat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  Result<sqlite3*> opened = OpenReadOnlyDatabase(path, 5000);
  if (!opened.ok()) return opened.error();
  sqlite3* db = opened.value();
  std::vector<std::string> columns;
  Status read;
  {
    Statement info(db, "PRAGMA table_info(emailreports)");
    int rc = SQLITE_ERROR;
    if (info.get() != nullptr) {
      while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
        if (sqlite3_column_type(info.get(), 1) != SQLITE_NULL) {
          columns.push_back(ColumnText(info.get(), 1));
        }
      }
    }
    // Since rc starts as SQLITE_ERROR, a failed prepare lands here too. A missing table does not:
    // table_info then yields no rows and ends normally, leaving columns empty.
    if (rc != SQLITE_DONE) read = SqliteError(db);
  }
  out.table = read.ok() && !columns.empty();
  if (out.table) {
    for (const char* c : kEventColumns) {
      if (std::find(columns.begin(), columns.end(), c) == columns.end()) {
        out.missingColumns.emplace_back(c);
      }
    }
    Statement count(db, "SELECT count(*) FROM emailreports");
    if (count.get() != nullptr && sqlite3_step(count.get()) == SQLITE_ROW) {
      out.rows = sqlite3_column_int64(count.get(), 0);
    }
  }
  sqlite3_close(db);
  if (!read.ok()) return read.error();
  return out;
}

}  // namespace mw
