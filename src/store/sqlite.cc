/*
 * Opens connections, runs SQL without results and reads text columns. Both public openers go
 * through Open, which adds the busy timeout; neither passes SQLITE_OPEN_CREATE, so a missing file
 * is an error.
 */
#include "store/sqlite.h"

namespace mw {
namespace {

Result<sqlite3*> Open(const std::string& path, int flags, int busy_ms) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // Read before the close, since the message belongs to the connection.
    Error err = SqliteError(db);
    sqlite3_close(db);  // a failed open may leave a handle behind
    return err;
  }
  sqlite3_busy_timeout(db, busy_ms);
  return db;
}

}  // namespace

Error SqliteError(sqlite3* db) {
  return Error(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

Result<sqlite3*> OpenReadWriteDatabase(const std::string& path, int busy_ms, int extra_flags) {
  return Open(path, SQLITE_OPEN_READWRITE | extra_flags, busy_ms);
}

Result<sqlite3*> OpenReadOnlyDatabase(const std::string& path, int busy_ms, int extra_flags) {
  return Open(path, SQLITE_OPEN_READONLY | extra_flags, busy_ms);
}

Status ExecSql(sqlite3* db, std::string_view sql) {
  // A string_view need not end in a NUL, which sqlite3_exec relies on to find the end.
  const std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return err;
  }
  return OkStatus();
}

std::string ColumnText(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  if (p == nullptr) return {};
  // The length is asked for after sqlite3_column_text, which may convert the value and so change
  // its size.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

}  // namespace mw
