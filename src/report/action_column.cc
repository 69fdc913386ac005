/*
 * Runs one prepared update over its own read-write connection, binding a text and a row id on each
 * call. The statement is prepared at the first SetAction and then reused, and SQLITE_OPEN_NOMUTEX
 * means that callers must not use one object from two threads at once.
 */
#include "report/action_column.h"

namespace mw {

Result<std::unique_ptr<ActionColumn>> ActionColumn::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err(db ? sqlite3_errmsg(db) : "out of memory");
    // A failed open can still leave a handle, whose message has to be read before this close.
    sqlite3_close(db);
    return Wrap("open " + path, err);
  }
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<ActionColumn>(new ActionColumn(db));
}

ActionColumn::~ActionColumn() {
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(update_);
  sqlite3_close(db_);
}

Status ActionColumn::SetAction(int64_t id, std::string_view text) {
  if (update_ == nullptr &&
      sqlite3_prepare_v2(db_, kUpdateActionSQL.data(), static_cast<int>(kUpdateActionSQL.size()),
                         &update_, nullptr) != SQLITE_OK) {
    return Error(sqlite3_errmsg(db_));
  }
  sqlite3_reset(update_);
  sqlite3_bind_text(update_, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(update_, 2, id);
  const int rc = sqlite3_step(update_);
  sqlite3_reset(update_);
  if (rc != SQLITE_DONE) return Error(sqlite3_errmsg(db_));
  return OkStatus();
}

}  // namespace mw
