/*
 * Runs a query or a backup on a read-only connection that lives for one call. Both functions turn
 * SQLite's message into an Error before they close the connection, because the message text
 * belongs to it.
 */
#include "support/db_rows.h"

#include <sqlite3.h>

namespace mw::testing {

Result<Rows> QueryRows(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    Error err(std::string("open ") + db_path + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
    // A failed open usually still leaves a handle that must be closed; closing null does nothing.
    sqlite3_close(db);
    return err;
  }
  sqlite3_busy_timeout(db, 5000);
  Rows rows;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  // Each row sets rc back to SQLITE_OK to go on, so the loop ends with SQLITE_DONE or an error. A
  // failed prepare skips it.
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.emplace_back("NULL");
      } else {
        // The text is fetched first because that may convert the value; the byte count then fits
        // the converted text.
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row.emplace_back(reinterpret_cast<const char*>(text),
                         static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      }
    }
    rows.push_back(std::move(row));
    rc = SQLITE_OK;
  }
  Result<Rows> result =
      rc == SQLITE_DONE ? Result<Rows>(std::move(rows)) : Result<Rows>(Error(sqlite3_errmsg(db)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

Status BackUpDatabase(const std::string& from, const std::string& to) {
  sqlite3* db = nullptr;
  Status result;
  if (sqlite3_open_v2(from.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    result = Error("open " + from + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
  } else {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    // Binding the path spares quoting it inside the SQL.
    if (sqlite3_prepare_v2(db, "VACUUM INTO ?", -1, &stmt, nullptr) != SQLITE_OK) {
      result = Error(sqlite3_errmsg(db));
    } else {
      sqlite3_bind_text(stmt, 1, to.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) result = Error(sqlite3_errmsg(db));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

}  // namespace mw::testing
