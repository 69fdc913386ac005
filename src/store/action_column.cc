/*
 * Writes action texts into stored rows through one private connection and one UPDATE statement,
 * which is prepared on the first call and reused until the object is destroyed.
 */
#include "store/action_column.h"

#include "store/schema.h"
#include "store/sqlite.h"

namespace mw {

Result<std::unique_ptr<ActionColumn>> ActionColumn::Open(const std::string& path) {
  Result<sqlite3*> db = OpenReadWriteDatabase(path, 5000, SQLITE_OPEN_NOMUTEX);
  if (!db.ok()) return Wrap("open " + path, db.error());
  return std::unique_ptr<ActionColumn>(new ActionColumn(db.value()));
}

ActionColumn::~ActionColumn() {
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  // Finalizing null does nothing.
  sqlite3_finalize(update_);
  sqlite3_close(db_);
}

Status ActionColumn::SetAction(int64_t id, std::string_view text) {
  if (update_ == nullptr &&
      sqlite3_prepare_v2(db_, kUpdateActionSQL.data(), static_cast<int>(kUpdateActionSQL.size()),
                         &update_, nullptr) != SQLITE_OK) {
    return SqliteError(db_);
  }
  sqlite3_reset(update_);
  sqlite3_bind_text(update_, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(update_, 2, id);
  const int rc = sqlite3_step(update_);
  sqlite3_reset(update_);
  // An UPDATE that matches no row also ends in SQLITE_DONE, so a row deleted meanwhile gives OK.
  if (rc != SQLITE_DONE) return SqliteError(db_);
  return OkStatus();
}

}  // namespace mw
