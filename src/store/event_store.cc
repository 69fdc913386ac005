#include "store/event_store.h"

#include <utility>

#include "store/sqlite.h"

namespace mw {
namespace {

// Opens the database at `path` and sets it up; the connection, or the error of the step
// that failed (the database then closed).
Result<sqlite3*> OpenDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // The wait for locks comes first: another connection (an administrator's sqlite3, the
  // recovery of a WAL left by a killed run) must not make the switch to WAL fail the start.
  if (rc == SQLITE_OK) sqlite3_busy_timeout(db, 5000);
  Status wal = rc == SQLITE_OK ? ExecSql(db, "PRAGMA journal_mode=WAL;") : Status(SqliteError(db));
  if (!wal.ok()) {
    sqlite3_close(db);  // also after a failed open, which may leave a handle behind
    return Wrap("failed to enable WAL", wal.error());
  }
  // These two only tune the connection; the store works without them.
  (void)ExecSql(db, "PRAGMA busy_timeout=5000;");
  (void)ExecSql(db, "PRAGMA synchronous=NORMAL;");
  if (Status s = MakeSchema(db); !s.ok()) {
    sqlite3_close(db);
    return Wrap("failed to create table", s.error());
  }
  // The database's own id, made with it (or when a file made before the table is first
  // opened). The readers that hand rows on tell a replaced database by it; a failure
  // leaves them the other signs, so it does not stop the store.
  (void)ExecSql(db, kCreateMetaSQL);
  (void)ExecSql(db,
                "INSERT OR IGNORE INTO mailwarden_meta (key, value) "
                "VALUES ('database_id', lower(hex(randomblob(16))))");
  return db;
}

// Failures that can pass while the service waits: another program holding a lock, a
// full disk, an I/O error, a file that cannot be opened (yet).
bool CanPass(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:  // SQLITE_READONLY_DBMOVED and the like
      return true;
    default:
      return false;
  }
}

size_t BytesOf(const std::vector<std::string>& texts) {
  size_t n = texts.capacity() * sizeof(std::string);
  for (const std::string& t : texts) n += t.size();
  return n;
}

size_t TextBytes(const Finding& f) {
  return sizeof(Finding) + f.time.size() + f.reference_id.size() + f.source.size() +
         f.sender.size() + f.cwd.size() + f.authsender.size() + f.timeinterval.size() +
         f.remarks.size() + f.transaction_log.size() + BytesOf(f.messages);
}

}  // namespace

Result<std::unique_ptr<Reporter>> InitDB(const std::string& path, Logger& logger,
                                         FileSystem& files) {
  Result<sqlite3*> db = OpenDatabase(path);
  if (!db.ok()) return db.error();
  return std::make_unique<Reporter>(db.value(), path, logger, files);
}

Reporter::Reporter(sqlite3* db, std::string path, Logger& logger, FileSystem& files)
    : db_(db), path_(std::move(path)), logger_(logger), files_(files) {
  noteIdentities();
  noteWriterFile();
}

Reporter::~Reporter() { close(); }

void Reporter::close() {
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  sqlite3_finalize(insert_message_);
  insert_message_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
}

// Which files this connection has open: the database itself, and its WAL and
// shared-memory files, which exist from the first transaction on and keep their inode
// for as long as the connection is open.
void Reporter::noteIdentities() {
  Result<FileInfo> db = files_.Stat(path_);
  db_info_ = db.ok() ? std::optional<FileInfo>(db.value()) : std::nullopt;
  Result<FileInfo> wal = files_.Stat(path_ + "-wal");
  wal_info_ = wal.ok() ? std::optional<FileInfo>(wal.value()) : std::nullopt;
  Result<FileInfo> shm = files_.Stat(path_ + "-shm");
  shm_info_ = shm.ok() ? std::optional<FileInfo>(shm.value()) : std::nullopt;
}

// Notes in the database which file the writer opened and the rows it held then: a reader
// that finds this file in place of the one it followed goes on after those rows (the
// ones the writer stores from now on are new), unless the file holds its own marks.
void Reporter::noteWriterFile() {
  if (!db_info_) return;
  const std::string file = std::to_string(static_cast<uint64_t>(db_info_->dev)) + ":" +
                           std::to_string(static_cast<uint64_t>(db_info_->ino));
  (void)ExecSql(
      db_, "INSERT OR REPLACE INTO mailwarden_meta (key, value) VALUES ('writer_file', '" + file +
               "'), ('rows_before_writer', (SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence "
               "WHERE name = 'emailreports'))");
}

SaveOutcome Reporter::followPath() {
  if (db_ != nullptr) {
    Result<FileInfo> now = files_.Stat(path_);
    if (now.ok() && db_info_ && now.value().SameFile(*db_info_)) return {};
    // The file was deleted or replaced. SQLite would go on writing to the old inode and
    // call the rows saved; and when it is closed it does not checkpoint a moved file,
    // so its WAL stays at the path and would be replayed onto the new file.
    close();
    for (const auto& [suffix, info] :
         {std::pair{"-wal", wal_info_}, std::pair{"-shm", shm_info_}}) {
      Result<FileInfo> left = files_.Stat(path_ + suffix);
      if (info && left.ok() && left.value().SameFile(*info)) (void)files_.Remove(path_ + suffix);
    }
  }
  Result<sqlite3*> db = OpenDatabase(path_);
  if (!db.ok()) return {Wrap("reopen " + path_, db.error()), true};
  db_ = db.value();
  noteIdentities();
  noteWriterFile();
  logger_.Printf(Severity::kNotice, "Event database {} was replaced or deleted: reopened it",
                 path_);
  return {};
}

SaveOutcome Reporter::Save(const Finding& f) {
  // The row and its IDs together or not at all: a hold never sees a row without them.
  if (!f.messages.empty()) return SaveTogether({&f});
  if (SaveOutcome o = followPath(); !o.status.ok()) return o;
  int code = SQLITE_OK;
  if (Status s = insertFinding(f, code); !s.ok()) return {s, CanPass(code)};  // its own transaction
  // A database created by the first insert's transaction has its WAL only now.
  if (!wal_info_ || !shm_info_) noteIdentities();
  return {};
}

SaveOutcome Reporter::SaveTogether(const std::vector<const Finding*>& findings) {
  if (SaveOutcome o = followPath(); !o.status.ok()) return o;
  int code = SQLITE_OK;
  Status s = ExecSql(db_, "BEGIN IMMEDIATE");
  if (!s.ok()) code = sqlite3_extended_errcode(db_);
  for (size_t i = 0; s.ok() && i < findings.size(); ++i) s = insertFinding(*findings[i], code);
  if (s.ok()) {
    s = ExecSql(db_, "COMMIT");
    if (!s.ok()) code = sqlite3_extended_errcode(db_);
  }
  if (!s.ok() && !sqlite3_get_autocommit(db_)) (void)ExecSql(db_, "ROLLBACK");
  if (!s.ok()) return {s, CanPass(code)};
  if (!wal_info_ || !shm_info_) noteIdentities();
  return {};
}

Status Reporter::insertFinding(const Finding& f, int& code) {
  Status s = insert(f, code);
  if (s.ok() && !f.messages.empty()) s = insertMessages(f.messages, code);
  return s;
}

Status Reporter::insert(const Finding& f, int& code) {
  if (insert_ == nullptr) {
    // Prepared on first use rather than at open, so that a table lacking a column fails
    // each insert (and is reported each time) instead of the start.
    std::string sql(kInsertSQL);
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) != SQLITE_OK) {
      code = sqlite3_extended_errcode(db_);
      Error err = SqliteError(db_);
      sqlite3_finalize(insert_);
      insert_ = nullptr;
      return err;
    }
  }
  // Column order of the insert: the nine texts, then kind, account and uid.
  const std::string_view texts[] = {f.time,         f.reference_id, f.source,
                                    f.sender,       f.cwd,          f.authsender,
                                    f.timeinterval, f.remarks,      f.transaction_log};
  const std::string_view kind = FindingKindName(f.kind);
  int rc = SQLITE_OK;
  int param = 1;
  for (std::string_view text : texts) {
    // A null pointer would bind SQL NULL: empty fields must be stored as empty text.
    const char* data = text.data() != nullptr ? text.data() : "";
    if (rc == SQLITE_OK) {
      rc = sqlite3_bind_text(insert_, param, data, static_cast<int>(text.size()), SQLITE_STATIC);
    }
    ++param;
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_text(insert_, param++, kind.data(), static_cast<int>(kind.size()),
                           SQLITE_STATIC);
  }
  // An unknown account or UID stays NULL.
  if (rc == SQLITE_OK && !f.account.empty()) {
    rc = sqlite3_bind_text(insert_, param, f.account.data(), static_cast<int>(f.account.size()),
                           SQLITE_STATIC);
  }
  ++param;
  if (rc == SQLITE_OK && f.uid.has_value()) rc = sqlite3_bind_int64(insert_, param, *f.uid);
  ++param;
  if (rc == SQLITE_OK && !f.submitter.empty()) {
    rc = sqlite3_bind_text(insert_, param, f.submitter.data(), static_cast<int>(f.submitter.size()),
                           SQLITE_STATIC);
  }
  Status result;
  if (rc != SQLITE_OK || sqlite3_step(insert_) != SQLITE_DONE) {
    code = sqlite3_extended_errcode(db_);
    result = SqliteError(db_);
  }
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
  return result;
}

Status Reporter::insertMessages(const std::vector<std::string>& ids, int& code) {
  static constexpr const char* kInsertMessageSQL =
      "INSERT INTO finding_messages (id, message_id) VALUES (?, ?)";
  if (insert_message_ == nullptr &&
      sqlite3_prepare_v3(db_, kInsertMessageSQL, -1, SQLITE_PREPARE_PERSISTENT, &insert_message_,
                         nullptr) != SQLITE_OK) {
    code = sqlite3_extended_errcode(db_);
    Error err = SqliteError(db_);
    sqlite3_finalize(insert_message_);
    insert_message_ = nullptr;
    return err;
  }
  const sqlite3_int64 row = sqlite3_last_insert_rowid(db_);
  for (const std::string& id : ids) {
    sqlite3_bind_int64(insert_message_, 1, row);
    sqlite3_bind_text(insert_message_, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(insert_message_);
    sqlite3_reset(insert_message_);
    if (rc != SQLITE_DONE) {
      code = sqlite3_extended_errcode(db_);
      return SqliteError(db_);
    }
  }
  sqlite3_clear_bindings(insert_message_);
  return OkStatus();
}

Result<int64_t> Reporter::DeleteOlderThan(const std::string& cutoff, int64_t limit) {
  if (db_ == nullptr) return Error("the database is not open");
  // Rows are stored in time order, so the oldest are those of the lowest ids: the
  // inner scan stops after `limit` of them instead of reading the whole table. Both
  // statements run in one transaction, so they see the same rows.
  static constexpr const char* kOldRows =
      "SELECT id FROM emailreports WHERE length(time) = 19 AND time < ?1 ORDER BY id LIMIT ?2";
  const std::string delete_messages =
      std::string("DELETE FROM finding_messages WHERE id IN (") + kOldRows + ")";
  const std::string delete_rows =
      std::string("DELETE FROM emailreports WHERE id IN (") + kOldRows + ")";
  if (Status s = ExecSql(db_, "BEGIN IMMEDIATE"); !s.ok()) return s.error();
  int64_t deleted = 0;
  Status result;
  for (const std::string* sql : {&delete_messages, &delete_rows}) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql->c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      result = SqliteError(db_);
      break;
    }
    sqlite3_bind_text(stmt, 1, cutoff.data(), static_cast<int>(cutoff.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, limit);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
      result = SqliteError(db_);
      break;
    }
    deleted = static_cast<int64_t>(sqlite3_changes64(db_));
  }
  if (result.ok()) result = ExecSql(db_, "COMMIT");
  if (!result.ok()) {
    if (!sqlite3_get_autocommit(db_)) (void)ExecSql(db_, "ROLLBACK");
    return result.error();
  }
  return deleted;
}

EventStore::EventStore(Logger& logger, Clock& clock, EventStoreOptions options)
    : logger_(logger), clock_(clock), options_(options) {}

EventStore::~EventStore() { Close(); }

void EventStore::SetReporter(std::unique_ptr<RowWriter> reporter) {
  owned_ = std::move(reporter);
  db_reporter_.store(owned_.get(), std::memory_order_release);
  {
    MutexLock lock(mu_);
    writing_ = true;
  }
  // The writer first stores what waited for the database.
  writer_ = std::thread([this] { writerLoop(); });
}

size_t EventStore::Close() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  space_.notify_all();
  if (writer_.joinable()) writer_.join();
  db_reporter_.store(nullptr, std::memory_order_release);
  owned_.reset();
  MutexLock lock(mu_);
  // Without a writer nothing queued was ever tried.
  given_up_at_close_ += queue_.size();
  queue_.clear();
  queued_bytes_ = 0;
  return std::exchange(given_up_at_close_, 0);
}

void EventStore::SaveDB(const Finding& finding) { SaveDB(Finding(finding)); }

void EventStore::SaveDB(Finding&& finding) {
  {
    MutexLock lock(interval_mu_);
    report_interval_.assign(finding.timeinterval);
  }
  const size_t bytes = TextBytes(finding);
  {
    MutexLock lock(mu_);
    // A finding made before the database is open (the packet monitor starts with the
    // log monitor, which opens it) waits in the queue; the writer stores it once started.
    if (!writing_) {
      logger_.Println(Severity::kWarning, "❌ Error: Database not initialized yet!");
    }
    // One finding always fits, whatever its size, when nothing else waits.
    auto fits = [&]() MW_REQUIRES(mu_) {
      const size_t findings = queue_.size() + inserting_;
      return findings == 0 ||
             (findings < options_.queueFindings && queued_bytes_ + bytes <= options_.queueBytes);
    };
    // While the writer stores rows, a full queue is a burst: wait for room, as for
    // one insert. While it retries a failure, or before it runs, the caller must not
    // wait: drop.
    space_.wait(lock,
                [&]() MW_REQUIRES(mu_) { return fits() || retrying_ || stopping_ || !writing_; });
    if (!fits()) {
      ++dropped_;
      return;
    }
    queue_.push_back(Queued{std::move(finding), bytes, false});
    queued_bytes_ += bytes;
    if (deferring_ && queue_.size() < kWakeBatch) return;
  }
  wake_.notify_one();
}

void EventStore::DeferWakeups(bool defer) {
  {
    MutexLock lock(mu_);
    deferring_ = defer;
    if (defer || queue_.empty()) return;
  }
  wake_.notify_one();
}

std::string EventStore::ReportInterval() const {
  MutexLock lock(interval_mu_);
  return report_interval_;
}

void EventStore::Prune(std::string cutoff, int64_t days) {
  {
    MutexLock lock(mu_);
    if (prune_) {
      prune_->cutoff = std::move(cutoff);
      prune_->days = days;
    } else {
      prune_ = PruneRequest{std::move(cutoff), days, 0};
    }
  }
  wake_.notify_one();
}

void EventStore::Flush() {
  MutexLock lock(mu_);
  idle_.wait(lock,
             [this]() MW_REQUIRES(mu_) { return queue_.empty() && inserting_ == 0 && !prune_; });
}

void EventStore::pruneStepLocked(RowWriter& rows) {
  const std::string cutoff = prune_->cutoff;
  inserting_ = 1;
  mu_.unlock();
  Result<int64_t> n = rows.DeleteOlderThan(cutoff, options_.retentionBatchRows);
  mu_.lock();
  inserting_ = 0;
  if (!n.ok()) {
    logger_.Printf(Severity::kWarning, "Retention: could not delete old findings: {}",
                   n.error().text());
    prune_.reset();
  } else {
    prune_->deleted += n.value();
    if (n.value() < options_.retentionBatchRows) {
      if (prune_->deleted > 0) {
        logger_.Printf("Retention: deleted {} findings older than {} days (stored before {})",
                       prune_->deleted, prune_->days, prune_->cutoff);
      }
      prune_.reset();
    }
  }
  space_.notify_all();
  if (queue_.empty() && !prune_) idle_.notify_all();
}

void EventStore::reportBacklogDoneLocked() {
  if (!queue_.empty()) return;
  if (dropped_ > 0) {
    logger_.Printf(Severity::kError,
                   "Findings queue full: {} findings dropped without being stored", dropped_);
    dropped_ = 0;
  }
  if (after_failure_ && stored_after_failure_ > 0) {
    logger_.Printf(Severity::kNotice, "Stored {} findings that waited for the database",
                   stored_after_failure_);
    after_failure_ = false;
    stored_after_failure_ = 0;
  }
}

void EventStore::saveTogetherLocked(RowWriter& rows) {
  const size_t n = std::min(queue_.size(), rows.MaxTogether());
  std::vector<Queued> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    items.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  inserting_ = n;
  mu_.unlock();

  std::vector<const Finding*> findings;
  findings.reserve(n);
  for (const Queued& q : items) findings.push_back(&q.finding);
  const SaveOutcome out = rows.SaveTogether(findings);
  if (out.status.ok()) {
    logger_.PrintRepeated(Severity::kInfo, "Report saved successfully.\n", n);
  }

  mu_.lock();
  inserting_ = 0;
  if (out.status.ok()) {
    for (const Queued& q : items) queued_bytes_ -= q.bytes;
    if (after_failure_) stored_after_failure_ += n;
    reportBacklogDoneLocked();
  } else {
    // Nothing was stored: each is tried again on its own, in its place, and a failure is
    // then reported (and retried or dropped) for the finding it concerns.
    for (size_t i = n; i-- > 0;) queue_.push_front(std::move(items[i]));
    one_at_a_time_ = n;
  }
  space_.notify_all();
  if (queue_.empty() && inserting_ == 0 && !prune_) idle_.notify_all();
}

void EventStore::writerLoop() {
  RowWriter& rows = *owned_;
  MutexLock lock(mu_);
  while (true) {
    wake_.wait(lock, [this]() MW_REQUIRES(mu_) {
      return stopping_ || !queue_.empty() || prune_.has_value();
    });
    if (queue_.empty()) {
      if (stopping_) break;  // nothing left to store; a pending retention step is given up
      pruneStepLocked(rows);
      continue;
    }
    if (!retrying_ && one_at_a_time_ == 0 && queue_.size() > 1 && rows.MaxTogether() > 1) {
      saveTogetherLocked(rows);
      continue;
    }
    Queued item = std::move(queue_.front());
    queue_.pop_front();
    inserting_ = 1;
    lock.unlock();

    SaveOutcome out = rows.Save(item.finding);
    if (!out.status.ok() && options_.metrics != nullptr) options_.metrics->databaseErrors.Add();
    if (out.status.ok()) {
      logger_.Println("Report saved successfully.");
    } else if (!item.failed) {
      logger_.Printf(Severity::kError, "Error saving report: {}", out.status.error().text());
      logger_.Printf(Severity::kError, "Failed to log to DB: {}", out.status.error().text());
    }

    lock.lock();
    inserting_ = 0;
    if (one_at_a_time_ > 0 && !(out.retry && !stopping_ && !out.status.ok())) --one_at_a_time_;
    if (out.status.ok()) {
      queued_bytes_ -= item.bytes;
      retrying_ = false;
      if (after_failure_) ++stored_after_failure_;
      reportBacklogDoneLocked();
    } else if (out.retry && !stopping_) {
      // The finding keeps its place at the head: rows stay in the order of their findings.
      after_failure_ = true;
      retrying_ = true;
      item.failed = true;
      queue_.push_front(std::move(item));
      space_.notify_all();  // waiting callers now drop instead
      lock.unlock();
      clock_.SleepUntil(clock_.Now() + options_.retryPause);
      lock.lock();
    } else {
      queued_bytes_ -= item.bytes;  // not stored, and not tried again
      if (stopping_) ++given_up_at_close_;
      reportBacklogDoneLocked();
    }
    space_.notify_all();
    if (queue_.empty() && inserting_ == 0 && !prune_) idle_.notify_all();
  }
  reportBacklogDoneLocked();
  prune_.reset();
  idle_.notify_all();
}

}  // namespace mw
