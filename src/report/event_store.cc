#include "report/event_store.h"

#include <utility>

namespace mw {
namespace {

// SQLite's text for the connection's most recent error.
Error SqliteError(sqlite3* db) { return Error(db ? sqlite3_errmsg(db) : "out of memory"); }

Status Exec(sqlite3* db, std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return err;
  }
  return OkStatus();
}

}  // namespace

Result<std::unique_ptr<Reporter>> InitDB(const std::string& path, Logger& logger) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Status wal = rc == SQLITE_OK ? Exec(db, "PRAGMA journal_mode=WAL;") : Status(SqliteError(db));
  if (!wal.ok()) {
    sqlite3_close(db);  // also after a failed open, which may leave a handle behind
    return Wrap("failed to enable WAL", wal.error());
  }
  // These two only tune the connection; the store works without them.
  (void)Exec(db, "PRAGMA busy_timeout=5000;");
  (void)Exec(db, "PRAGMA synchronous=NORMAL;");
  if (Status s = Exec(db, kCreateTableSQL); !s.ok()) {
    sqlite3_close(db);
    return Wrap("failed to create table", s.error());
  }
  return std::make_unique<Reporter>(db, logger);
}

Reporter::Reporter(sqlite3* db, Logger& logger) : db_(db), logger_(logger) {}

Reporter::~Reporter() {
  sqlite3_finalize(insert_);
  sqlite3_close(db_);
}

Status Reporter::Save(const Finding& f) {
  // Column order of the insert.
  const std::string_view params[9] = {f.time,         f.reference_id, f.source,
                                      f.sender,       f.cwd,          f.authsender,
                                      f.timeinterval, f.remarks,      f.transaction_log};
  Status s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s = insertLocked(params);
  }
  if (!s.ok()) logger_.Printf("Error saving report: {}", s.error().text());
  return s;
}

Status Reporter::insertLocked(const std::string_view (&params)[9]) {
  if (insert_ == nullptr) {
    // Prepared on first use rather than at open, so that a table lacking a column fails
    // each insert (and is reported each time) instead of the start.
    std::string sql(kInsertSQL);
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(insert_);
      insert_ = nullptr;
      return SqliteError(db_);
    }
  }
  Status result;
  for (int i = 0; i < 9; ++i) {
    // A null pointer would bind SQL NULL: empty fields must be stored as empty text.
    const char* data = params[i].data() != nullptr ? params[i].data() : "";
    if (sqlite3_bind_text(insert_, i + 1, data, static_cast<int>(params[i].size()),
                          SQLITE_STATIC) != SQLITE_OK) {
      result = SqliteError(db_);
      break;
    }
  }
  if (result.ok() && sqlite3_step(insert_) != SQLITE_DONE) result = SqliteError(db_);
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
  return result;
}

EventStore::EventStore(Logger& logger) : logger_(logger) {}

void EventStore::SetReporter(std::unique_ptr<Reporter> reporter) {
  owned_ = std::move(reporter);
  db_reporter_.store(owned_.get(), std::memory_order_release);
}

void EventStore::Close() {
  db_reporter_.store(nullptr, std::memory_order_release);
  owned_.reset();
}

void EventStore::SaveDB(const Finding& finding) {
  {
    std::lock_guard<std::mutex> lock(interval_mu_);
    report_interval_.assign(finding.timeinterval);
  }
  Reporter* reporter = dbReporter();
  if (reporter == nullptr) {
    logger_.Println("❌ Error: Database not initialized yet!");
    return;
  }
  Status s = reporter->Save(finding);
  if (!s.ok()) {
    logger_.Printf("Failed to log to DB: {}", s.error().text());
  } else {
    logger_.Println("Report saved successfully.");
  }
}

std::string EventStore::ReportInterval() const {
  std::lock_guard<std::mutex> lock(interval_mu_);
  return report_interval_;
}

}  // namespace mw
