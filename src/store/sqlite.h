// The one wrapper over SQLite's C interface that every user of the event database goes
// through: opening a connection, running statements, reading a column.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "common/result.h"

namespace mw {

// SQLite's text for the connection's most recent error ("out of memory" without one).
Error SqliteError(sqlite3* db);

// Opens the existing database at `path` for reading and writing (never creating it) with
// `extra_flags`, waiting up to `busy_ms` for a lock. The connection, for the caller to
// close; or SQLite's error ("unable to open database file").
Result<sqlite3*> OpenReadWriteDatabase(const std::string& path, int busy_ms, int extra_flags = 0);

// Opens the database at `path` with SQLITE_OPEN_READONLY (never creating or changing it;
// in WAL mode a reader does not hold up the writer) plus `extra_flags`, waiting up to
// `busy_ms` for a lock. The connection, for the caller to close; or SQLite's error
// ("unable to open database file", "file is not a database").
Result<sqlite3*> OpenReadOnlyDatabase(const std::string& path, int busy_ms, int extra_flags = 0);

// Runs `sql` (statements without result rows); SQLite's own message on failure.
Status ExecSql(sqlite3* db, std::string_view sql);

// Column `col` of the current result row as text, embedded NUL bytes kept; NULL reads
// as empty text.
std::string ColumnText(sqlite3_stmt* st, int col);

// One prepared statement, finalized when it goes. get() is null when preparing failed;
// sqlite3_errmsg then says why.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  Statement(sqlite3* db, const std::string& sql) : Statement(db, sql.c_str()) {}
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace mw
