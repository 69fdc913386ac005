// The event store: the writer of the table `emailreports` (schema.h), the wrapper
// around the open database, and SaveDB, through which every finding becomes one row.
//
// SaveDB never waits for a failing database: it puts the finding into a bounded queue,
// and one writer thread inserts the queued findings in order. An insert that fails for
// a reason that can pass (the database locked by another program, a full disk, the
// file replaced) is retried until it succeeds, so a finding is lost only when the queue
// overflows while the writer retries, and then counted. A burst that fills the queue
// while the writer is storing rows makes SaveDB wait for room instead, so a healthy
// database loses nothing.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/metrics.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "finding/finding.h"
#include "finding/finding_sink.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "store/schema.h"

namespace mw {

// What one insert came to.
struct SaveOutcome {
  Status status;
  // The failure can pass (busy or locked database, full disk, I/O error, a database
  // that cannot be reopened yet): trying the same finding again later may succeed.
  bool retry = false;
};

// Where the writer thread stores rows. The SQLite Reporter implements it; tests replace
// it to script failures.
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // Inserts one row holding the finding's columns, and its message IDs in the same
  // transaction. Logs nothing. Called only from the writer thread.
  virtual SaveOutcome Save(const Finding& finding) = 0;
  // How many findings SaveTogether takes at once; 1: it is not offered.
  virtual size_t MaxTogether() const { return 1; }
  // Inserts the findings' rows, each with its message IDs, in one transaction: all of
  // them or none. Logs nothing. Called only from the writer thread, with at most
  // MaxTogether() findings.
  virtual SaveOutcome SaveTogether(const std::vector<const Finding*>& findings) {
    (void)findings;
    return {Error("rows: findings are stored one at a time"), false};
  }
  // Deletes at most `limit` rows whose time is earlier than `cutoff` ("YYYY-MM-DD
  // HH:MM:SS"; rows whose time is not of that shape are kept), oldest rows first, with
  // their message IDs, in one transaction; returns how many rows went. Called only from the writer
  // thread. A writer that keeps no rows deletes nothing.
  virtual Result<int64_t> DeleteOlderThan(const std::string& cutoff, int64_t limit) {
    (void)cutoff;
    (void)limit;
    return int64_t{0};
  }
};

// The open event database: one connection, used only by the writer thread, with the
// insert statement prepared once.
//
// Before each insert (or each transaction of several) it compares the file at the path
// with the file it has open
// (device and inode; one stat). When the file was deleted or another file was moved
// onto the path (a restored copy), it closes the connection, removes the WAL and
// shared-memory files it left behind (only while they are still its own, so that
// they cannot shadow the new file's content), opens the database at the path again,
// creating it and the table when missing, and logs one record.
class Reporter final : public RowWriter {
 public:
  // Takes ownership of an open connection to the database at `path`.
  Reporter(sqlite3* db, std::string path, Logger& logger, FileSystem& files);
  ~Reporter() override;  // closes the connection
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  SaveOutcome Save(const Finding& finding) override;
  size_t MaxTogether() const override { return kMaxTogether; }
  SaveOutcome SaveTogether(const std::vector<const Finding*>& findings) override;
  Result<int64_t> DeleteOlderThan(const std::string& cutoff, int64_t limit) override;

 private:
  // Makes sure the connection is to the file now at the path.
  SaveOutcome followPath();
  void close();
  void noteIdentities();
  void noteWriterFile();
  // A burst of findings (a backlog read after a restart) is stored in transactions of at
  // most this many rows: one commit, not one each.
  static constexpr size_t kMaxTogether = 256;
  // The row of `f` and its message IDs (which need an open transaction).
  Status insertFinding(const Finding& f, int& code);
  // On failure `code` is SQLite's extended result code.
  Status insert(const Finding& f, int& code);
  // The finding's message IDs under the row just inserted. Requires an open transaction.
  Status insertMessages(const std::vector<std::string>& ids, int& code);

  sqlite3* db_;  // null after a failed reopen
  const std::string path_;
  Logger& logger_;
  FileSystem& files_;
  sqlite3_stmt* insert_ = nullptr;          // prepared on first use
  sqlite3_stmt* insert_message_ = nullptr;  // likewise
  std::optional<FileInfo> db_info_;
  std::optional<FileInfo> wal_info_;
  std::optional<FileInfo> shm_info_;
};

// Opens (creating when missing) the database at `path` and makes sure the tables exist.
// Errors: "failed to enable WAL: <cause>" when the file cannot be opened or WAL mode
// cannot be set, "failed to create table: <cause>"; the database is closed on error.
Result<std::unique_ptr<Reporter>> InitDB(const std::string& path, Logger& logger,
                                         FileSystem& files);

struct EventStoreOptions {
  // The queue holds at most this many findings, and at most queueBytes of their text
  // (an arrival line can be 64 KiB). SaveDB drops a finding that does not fit.
  size_t queueFindings = 4096;
  size_t queueBytes = 16 * 1024 * 1024;
  // Pause between two attempts at a finding whose insert failed and can be retried.
  // A busy database has already been waited for by SQLite (busy timeout 5000 ms).
  std::chrono::milliseconds retryPause{1000};
  // Rows one retention step deletes at most; queued findings are stored between steps.
  int64_t retentionBatchRows = 500;
  // Counts every failed insert attempt (null: none); must outlive the store.
  ServiceMetrics* metrics = nullptr;
};

class EventStore final : public FindingSink {
 public:
  EventStore(Logger& logger, Clock& clock, EventStoreOptions options = {});
  // Stops the writer. Findings still queued are tried once more, without retries.
  ~EventStore() override;
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // Publishes the opened database and starts the writer; SaveDB calls on any thread see
  // it from then on. Called once, by the log monitor.
  void SetReporter(std::unique_ptr<RowWriter> reporter);
  // Stops the writer once every queued finding was tried (without retries), then closes
  // the database. No SaveDB may run meanwhile or later (the service's shutdown gate in
  // front of the store sees to it). Idempotent. Returns how many findings the close gave
  // up without storing them (queued, or waiting for a retry, when it began).
  size_t Close();
  // The published database, or null before SetReporter.
  RowWriter* dbReporter() const { return db_reporter_.load(std::memory_order_acquire); }

  // Queues the finding for the writer. Returns at once unless the queue is full while the
  // writer is storing rows (not retrying): then it waits for room. Before SetReporter the
  // finding waits in the queue for the writer, after the record "❌ Error: Database not
  // initialized yet!" (a full queue then drops it). Records, all from the writer:
  // "Report saved successfully." for each stored row; "Error saving report: <error>" and
  // "Failed to log to DB: <error>" once for a finding whose insert fails (it is retried
  // when the failure can pass, else dropped); after a failure, once the queue is empty
  // again, "Stored <n> findings that waited for the database"; and when the queue was
  // full during retries, "Findings queue full: <n> findings dropped without being stored".
  void SaveDB(const Finding& finding) override;
  void SaveDB(Finding&& finding) override;
  std::string ReportInterval() const override;

  // Asks the writer to delete the rows stored before `cutoff` ("YYYY-MM-DD HH:MM:SS"),
  // `days` being the retention that gave it (for the record). The writer deletes them in
  // steps of retentionBatchRows rows whenever no finding waits, so an insert never
  // waits for more than one step. When done it logs "Retention: deleted <n> findings
  // older than <days> days (stored before <cutoff>)" if any went, or "Retention: could
  // not delete old findings: <error>" (the next request tries again). A request made
  // while one is pending replaces its cutoff. A stop gives up what is left.
  void Prune(std::string cutoff, int64_t days);

  // While deferred, a queued finding wakes the writer only once kWakeBatch of them wait:
  // a backlog read after a restart makes findings faster than one transaction each
  // stores them, and waking the writer for each costs the reader a system call. Ending
  // the deferral wakes the writer for what waits. Any thread; the log monitor defers
  // during its catch-up reads.
  static constexpr size_t kWakeBatch = 64;
  void DeferWakeups(bool defer);

  // Blocks until the queue is empty and the writer idle (every finding handed over so far
  // stored or given up). For an orderly stop and for tests.
  void Flush();

 private:
  void writerLoop();
  // Stores the findings at the head of the queue in one transaction; called by the
  // writer with mu_ held (released meanwhile) when more than one waits.
  void saveTogetherLocked(RowWriter& rows) MW_REQUIRES(mu_);
  // One retention step; called by the writer with mu_ held (released meanwhile).
  void pruneStepLocked(RowWriter& rows) MW_REQUIRES(mu_);
  // Under mu_: the records that end a run of failures or of drops, once the queue is empty.
  void reportBacklogDoneLocked() MW_REQUIRES(mu_);

  Logger& logger_;
  Clock& clock_;
  const EventStoreOptions options_;
  std::unique_ptr<RowWriter> owned_;       // written once, before db_reporter_ is published
  std::atomic<RowWriter*> db_reporter_{};  // dbReporter
  mutable Mutex interval_mu_;
  std::string report_interval_ MW_GUARDED_BY(interval_mu_) = "1 Hour";  // reportInterval

  struct Queued {
    Finding finding;
    size_t bytes = 0;
    bool failed = false;  // its failure records were logged
  };
  Mutex mu_;  // guards the queue and the writer's state below; never held during an insert
  std::condition_variable_any wake_;
  std::condition_variable_any idle_;
  std::condition_variable_any space_;
  std::deque<Queued> queue_ MW_GUARDED_BY(mu_);
  size_t queued_bytes_ MW_GUARDED_BY(mu_) = 0;  // of queue_ and the findings being inserted
  size_t inserting_ MW_GUARDED_BY(mu_) = 0;     // findings taken from the queue and being inserted
  // Findings at the head to store one at a time: those of a transaction of several that
  // failed, each then stored (or failing, with its records) on its own.
  size_t one_at_a_time_ MW_GUARDED_BY(mu_) = 0;
  bool stopping_ MW_GUARDED_BY(mu_) = false;
  bool deferring_ MW_GUARDED_BY(mu_) = false;  // DeferWakeups
  // A retryable failure happened since the queue was last empty.
  bool after_failure_ MW_GUARDED_BY(mu_) = false;
  // The head finding failed and waits for its next attempt.
  bool retrying_ MW_GUARDED_BY(mu_) = false;
  size_t stored_after_failure_ MW_GUARDED_BY(mu_) = 0;
  size_t dropped_ MW_GUARDED_BY(mu_) = 0;
  size_t given_up_at_close_ MW_GUARDED_BY(mu_) = 0;
  bool writing_ MW_GUARDED_BY(mu_) =
      false;  // SetReporter has run  // not stored once stopping_ was set
  struct PruneRequest {
    std::string cutoff;
    int64_t days = 0;
    int64_t deleted = 0;  // by its steps so far
  };
  std::optional<PruneRequest> prune_ MW_GUARDED_BY(mu_);
  std::thread writer_;
};

}  // namespace mw
