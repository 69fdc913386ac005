/*
 * Reads stored findings back over a read-only connection that each StoredRows owns. Open connects
 * and runs prepare, which builds the column list and the statements kept for RowsAfter and LastId;
 * Row puts the same list into a statement of its own, and MessagesOf prepares its statement when
 * first called. Whole rows pass through collect and ReadRow. The kept statements are reset after
 * each read, since one left in the middle of its result would hold its read transaction open.
 * State stands apart and reads facts about the database itself.
 */
#include "store/stored_rows.h"

#include <utility>

#include "store/sqlite.h"

namespace mw {
namespace {

// One statement, so one snapshot. The meta table is missing in a file made before it
// existed: then the second form.
constexpr char kStateSQL[] =
    "SELECT (SELECT value FROM mailwarden_meta WHERE key = 'database_id'), "
    "(SELECT value FROM mailwarden_meta WHERE key = 'writer_file'), "
    "(SELECT CAST(value AS INTEGER) FROM mailwarden_meta WHERE key = 'rows_before_writer'), "
    "(SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'emailreports'), "
    "(SELECT COALESCE(MAX(id), 0) FROM emailreports)";
// The three forms give the same five columns in the same order, so State reads them alike
// whichever one could be prepared.
constexpr char kStateWithoutMetaSQL[] =
    "SELECT NULL, NULL, NULL, "
    "(SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'emailreports'), "
    "(SELECT COALESCE(MAX(id), 0) FROM emailreports)";
// A table made by someone else without AUTOINCREMENT has no sqlite_sequence.
constexpr char kPlainStateSQL[] =
    "SELECT NULL, NULL, NULL, (SELECT COALESCE(MAX(id), 0) FROM emailreports), "
    "(SELECT COALESCE(MAX(id), 0) FROM emailreports)";
constexpr char kLastIdSQL[] = "SELECT COALESCE(MAX(id), 0) FROM emailreports";
// The table has no column for the order of the IDs, so the rowid stands in for it.
constexpr char kMessagesSQL[] =
    "SELECT message_id FROM finding_messages WHERE id = ? ORDER BY rowid";

void Mix(uint64_t& h, std::string_view text) {
  // FNV-1a over the length and the bytes, so that no two column lists run together.
  const auto byte = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ULL;
  };
  uint64_t n = text.size();
  // The length goes in as eight bytes, lowest first, whatever the machine's byte order. "ab", "c"
  // is hashed as 2 ab 1 c, but "a", "bc" as 1 a 2 bc.
  for (int i = 0; i < 8; ++i, n >>= 8) byte(static_cast<uint8_t>(n & 0xff));
  for (char c : text) byte(static_cast<uint8_t>(c));
}

}  // namespace

// The order of the fields is part of the digest: moving, adding or dropping one changes the digest
// of every row. The kind, account, uid and submitter are not in it.
uint64_t RowFingerprint(const Finding& f) {
  uint64_t h = 14695981039346656037ULL;
  for (std::string_view text :
       {std::string_view(f.time), std::string_view(f.reference_id), std::string_view(f.source),
        std::string_view(f.sender), std::string_view(f.cwd), std::string_view(f.authsender),
        std::string_view(f.timeinterval), std::string_view(f.remarks),
        std::string_view(f.transaction_log)}) {
    Mix(h, text);
  }
  return h;
}

Result<std::unique_ptr<StoredRows>> StoredRows::Open(const std::string& path) {
  // SQLITE_OPEN_NOMUTEX leaves out the connection's own locking, so one StoredRows must not be
  // used by two threads at once.
  Result<sqlite3*> opened = OpenReadOnlyDatabase(path, 200, SQLITE_OPEN_NOMUTEX);
  if (!opened.ok()) return Wrap("open " + path, opened.error());
  sqlite3* db = opened.value();
  // The object owns the connection from here on, so a failing prepare below still closes it.
  std::unique_ptr<StoredRows> rows(new StoredRows(db));
  if (Status s = rows->prepare(); !s.ok()) return Wrap("open " + path, s.error());
  return rows;
}

// The statements go first: sqlite3_close refuses to close a connection that still has some.
// Finalizing a null one does nothing.
StoredRows::~StoredRows() {
  sqlite3_finalize(after_);
  sqlite3_finalize(last_);
  sqlite3_finalize(messages_);
  sqlite3_close(db_);
}

Status StoredRows::prepare() {
  // after_ speaks for both statements and for columns_, because a failure below sets after_ and
  // last_ back to null together.
  if (after_ != nullptr) return OkStatus();
  Result<std::string> columns = RowColumnsSQL(db_);
  if (!columns.ok()) return columns.error();
  columns_ = std::move(columns).value();
  const std::string after =
      "SELECT " + columns_ + " FROM emailreports WHERE id > ? ORDER BY id LIMIT ?";
  if (sqlite3_prepare_v2(db_, after.c_str(), -1, &after_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, kLastIdSQL, -1, &last_, nullptr) != SQLITE_OK) {
    Error err(sqlite3_errmsg(db_));
    sqlite3_finalize(after_);
    sqlite3_finalize(last_);
    // Without this the next call would take the finalized statements for ready ones, and the
    // destructor would finalize them again.
    after_ = last_ = nullptr;
    return err;
  }
  return OkStatus();
}

// Callers page by passing the last id they got: with ids 3, 5 and 9 and a limit of 1, RowsAfter(3)
// gives 5 and RowsAfter(5) gives 9. Gaps left by deleted rows do no harm.
Result<std::vector<StoredFinding>> StoredRows::RowsAfter(int64_t last_id, size_t limit) {
  // The table may not have existed when the reader was opened.
  if (Status s = prepare(); !s.ok()) return s.error();
  sqlite3_reset(after_);
  sqlite3_bind_int64(after_, 1, last_id);
  sqlite3_bind_int64(after_, 2, static_cast<sqlite3_int64>(limit));
  return collect(after_);
}

Result<std::vector<StoredFinding>> StoredRows::collect(sqlite3_stmt* st) {
  std::vector<StoredFinding> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back(ReadRow(st));
  // Taken before the reset, while it still describes the last step; it is used only if that step
  // did not end in SQLITE_DONE.
  Error err(sqlite3_errmsg(db_));
  sqlite3_reset(st);  // ends the read transaction
  if (rc != SQLITE_DONE) return Wrap("read findings", err);
  return out;
}

Result<int64_t> StoredRows::LastId() {
  if (Status s = prepare(); !s.ok()) return s.error();
  sqlite3_reset(last_);
  const int rc = sqlite3_step(last_);
  // MAX without GROUP BY gives one row even for an empty table, and COALESCE makes it 0, so the
  // absence of a row means a failure and not an empty table.
  const int64_t id = rc == SQLITE_ROW ? sqlite3_column_int64(last_, 0) : 0;
  Error err(sqlite3_errmsg(db_));
  sqlite3_reset(last_);
  if (rc != SQLITE_ROW) return Wrap("read findings", err);
  return id;
}

Result<std::vector<std::string>> StoredRows::MessagesOf(int64_t id) {
  // A failed prepare leaves messages_ null, so the next call tries again. A database without
  // finding_messages gives an error here, not an empty list.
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
  while ((rc = sqlite3_step(messages_)) == SQLITE_ROW) out.push_back(ColumnText(messages_, 0));
  Error err(sqlite3_errmsg(db_));
  sqlite3_reset(messages_);
  if (rc != SQLITE_DONE) return Wrap("read message IDs", err);
  return out;
}

}  // namespace mw

namespace mw {

Result<std::optional<StoredFinding>> StoredRows::Row(int64_t id) {
  if (Status s = prepare(); !s.ok()) return s.error();
  // Follows prepare, which fills columns_. The id is the primary key of the service's table, so
  // collect finds one row or none.
  Statement st(db_, "SELECT " + columns_ + " FROM emailreports WHERE id = ?");
  if (st.get() == nullptr) return Wrap("read findings", Error(sqlite3_errmsg(db_)));
  sqlite3_bind_int64(st.get(), 1, id);
  Result<std::vector<StoredFinding>> got = collect(st.get());
  if (!got.ok()) return got.error();
  if (got.value().empty()) return std::optional<StoredFinding>();
  return std::optional<StoredFinding>(std::move(got.value().front()));
}

// Preparing fails when a table named in the statement is missing, and that is how the form is
// chosen: each is tried only if the one before could not be prepared.
Result<DatabaseState> StoredRows::State() {
  Statement with(db_, kStateSQL);
  std::optional<Statement> without;
  std::optional<Statement> plain;
  sqlite3_stmt* st = with.get();
  if (st == nullptr) {
    without.emplace(db_, kStateWithoutMetaSQL);
    st = without->get();
  }
  if (st == nullptr) {
    plain.emplace(db_, kPlainStateSQL);
    st = plain->get();
  }
  if (st == nullptr) return Wrap("read the database state", Error(sqlite3_errmsg(db_)));
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) return Wrap("read the database state", Error(sqlite3_errmsg(db_)));
  DatabaseState state;
  state.id = ColumnText(st, 0);
  state.writerFile = ColumnText(st, 1);
  state.rowsBeforeWriter = sqlite3_column_int64(st, 2);
  // The two differ once the newest rows are deleted: after ids 1 to 7, with 6 and 7 deleted,
  // sequence is 7 and lastId 5. In the plain form both are the highest id present.
  state.sequence = sqlite3_column_int64(st, 3);
  state.lastId = sqlite3_column_int64(st, 4);
  sqlite3_reset(st);
  return state;
}

}  // namespace mw
