/*
 * Reads stored findings and their message IDs over one read-only connection that the object owns.
 * Open connects and prepares; after that a caller can page forward by passing the last ID it
 * received. Statements are kept and reused, so each read resets its statement when done, which
 * also lets go of the read transaction. The connection has no mutex of its own, so one object must
 * not be used by two threads at once.
 */
#include "report/stored_rows.h"

#include <utility>

#include "report/read_only_db.h"

namespace mw {
namespace {

// RowsAfter reads these columns by number, so a change of order here must be made there too.
constexpr char kRowsAfterSQL[] =
    "SELECT id, time, reference_id, source, sender, cwd, authsender, timeinterval, remarks, "
    "transaction_log, action FROM emailreports WHERE id > ? ORDER BY id LIMIT ?";
// MAX gives NULL on an empty table, which becomes 0.
constexpr char kLastIdSQL[] = "SELECT COALESCE(MAX(id), 0) FROM emailreports";
constexpr char kMessagesSQL[] =
    "SELECT message_id FROM finding_messages WHERE id = ? ORDER BY rowid";

// A column as text, embedded NUL bytes kept; NULL as empty text.
std::string Text(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  if (p == nullptr) return {};
  // The length is asked for after the text, since fetching the text may convert the value and
  // change its size.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

}  // namespace

Result<std::unique_ptr<StoredRows>> StoredRows::Open(const std::string& path) {
  Result<sqlite3*> opened = OpenReadOnlyDatabase(path, 200, SQLITE_OPEN_NOMUTEX);
  if (!opened.ok()) return Wrap("open " + path, opened.error());
  sqlite3* db = opened.value();
  // From here the object owns `db`, so a failed prepare closes it through the destructor.
  std::unique_ptr<StoredRows> rows(new StoredRows(db));
  if (Status s = rows->prepare(); !s.ok()) return Wrap("open " + path, s.error());
  return rows;
}

StoredRows::~StoredRows() {
  sqlite3_finalize(after_);
  sqlite3_finalize(last_);
  sqlite3_finalize(messages_);
  sqlite3_close(db_);
}

Status StoredRows::prepare() {
  // `after_` stands for both statements, as a failure below clears both.
  if (after_ != nullptr) return OkStatus();
  if (sqlite3_prepare_v2(db_, kRowsAfterSQL, -1, &after_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, kLastIdSQL, -1, &last_, nullptr) != SQLITE_OK) {
    Error err(sqlite3_errmsg(db_));
    // If only the second failed, the first must go too, or the next call would take the pair as
    // ready.
    sqlite3_finalize(after_);
    sqlite3_finalize(last_);
    after_ = last_ = nullptr;
    return err;
  }
  return OkStatus();
}

Result<std::vector<StoredFinding>> StoredRows::RowsAfter(int64_t last_id, size_t limit) {
  // The table may not have existed when the reader was opened.
  if (Status s = prepare(); !s.ok()) return s.error();
  sqlite3_reset(after_);
  sqlite3_bind_int64(after_, 1, last_id);
  sqlite3_bind_int64(after_, 2, static_cast<sqlite3_int64>(limit));
  std::vector<StoredFinding> out;
  int rc;
  while ((rc = sqlite3_step(after_)) == SQLITE_ROW) {
    StoredFinding row;
    row.id = sqlite3_column_int64(after_, 0);
    Finding& f = row.finding;
    f.time = Text(after_, 1);
    f.reference_id = Text(after_, 2);
    f.source = Text(after_, 3);
    f.sender = Text(after_, 4);
    f.cwd = Text(after_, 5);
    f.authsender = Text(after_, 6);
    f.timeinterval = Text(after_, 7);
    f.remarks = Text(after_, 8);
    f.transaction_log = Text(after_, 9);
    f.kind = KindOfSource(f.source);
    // Text would turn NULL into empty text, so NULL is tested first and leaves `row.action` at its
    // initial value.
    if (sqlite3_column_type(after_, 10) != SQLITE_NULL) row.action = Text(after_, 10);
    out.push_back(std::move(row));
  }
  // Taken before the reset, which may change the connection's message; used only if the loop ended
  // in a failure.
  Error err(sqlite3_errmsg(db_));
  sqlite3_reset(after_);  // ends the read transaction
  if (rc != SQLITE_DONE) return Wrap("read findings", err);
  return out;
}

Result<int64_t> StoredRows::LastId() {
  if (Status s = prepare(); !s.ok()) return s.error();
  sqlite3_reset(last_);
  const int rc = sqlite3_step(last_);
  const int64_t id = rc == SQLITE_ROW ? sqlite3_column_int64(last_, 0) : 0;
  Error err(sqlite3_errmsg(db_));
  sqlite3_reset(last_);
  if (rc != SQLITE_ROW) return Wrap("read findings", err);
  return id;
}

Result<std::vector<std::string>> StoredRows::MessagesOf(int64_t id) {
  // Prepared on first use and apart from the others, so a missing finding_messages table fails
  // only this call.
  if (messages_ == nullptr &&
      sqlite3_prepare_v2(db_, kMessagesSQL, -1, &messages_, nullptr) != SQLITE_OK) {
    Error err(sqlite3_errmsg(db_));
    sqlite3_finalize(messages_);
    messages_ = nullptr;
    return Wrap("read message IDs", err);
  }
  sqlite3_reset(messages_);
  sqlite3_bind_int64(messages_, 1, id);
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(messages_)) == SQLITE_ROW) out.push_back(Text(messages_, 0));
  Error err(sqlite3_errmsg(db_));
  sqlite3_reset(messages_);
  if (rc != SQLITE_DONE) return Wrap("read message IDs", err);
  return out;
}

}  // namespace mw
