// The event store: the SQLite table `emailreports`, the wrapper around the open
// database, and SaveDB, through which every finding becomes one row.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "log/logger.h"
#include "report/finding.h"
#include "report/finding_sink.h"

namespace mw {

inline constexpr std::string_view kCreateTableSQL =
    "CREATE TABLE IF NOT EXISTS emailreports ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "time TEXT, "
    "reference_id TEXT DEFAULT NULL, "
    "source TEXT, "
    "sender TEXT, "
    "cwd TEXT DEFAULT NULL, "
    "authsender TEXT DEFAULT NULL, "
    "timeinterval TEXT, "
    "remarks TEXT, "
    "transaction_log TEXT DEFAULT NULL, "
    "action TEXT DEFAULT NULL)";

inline constexpr std::string_view kInsertSQL =
    "INSERT INTO emailreports (time, reference_id, source, sender,cwd,  authsender, "
    "timeinterval, remarks,transaction_log)\tVALUES (?,?, ?, ?, ?, ?, ?,?,?)";

// The open event database. One connection, shared by every task: inserts run one at a
// time under the reporter's lock, with the insert statement prepared once.
class Reporter {
 public:
  // Takes ownership of an open connection.
  Reporter(sqlite3* db, Logger& logger);
  ~Reporter();  // closes the connection
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Inserts one row holding the finding's columns. On failure logs "Error saving
  // report: <error>" and returns the error. Safe to call from any thread.
  Status Save(const Finding& finding);

  sqlite3* db() const { return db_; }

 private:
  Status insertLocked(const std::string_view (&params)[9]);

  sqlite3* const db_;
  Logger& logger_;
  std::mutex mu_;
  sqlite3_stmt* insert_ = nullptr;  // guarded by mu_; prepared on first use
};

// Opens (creating when missing) the database at `path` and makes sure the table exists.
// Errors: "failed to enable WAL: <cause>" when the file cannot be opened or WAL mode
// cannot be set, "failed to create table: <cause>"; the database is closed on error.
Result<std::unique_ptr<Reporter>> InitDB(const std::string& path, Logger& logger);

class EventStore final : public FindingSink {
 public:
  explicit EventStore(Logger& logger);

  // Publishes the opened database; SaveDB calls on any thread see it from then on.
  // Called once, by the log monitor.
  void SetReporter(std::unique_ptr<Reporter> reporter);
  // Closes the database. No SaveDB may run meanwhile or later (the service's shutdown
  // gate in front of the store sees to it).
  void Close();
  // The published database, or null before SetReporter.
  Reporter* dbReporter() const { return db_reporter_.load(std::memory_order_acquire); }

  void SaveDB(const Finding& finding) override;
  std::string ReportInterval() const override;

 private:
  Logger& logger_;
  std::unique_ptr<Reporter> owned_;       // written once, before db_reporter_ is published
  std::atomic<Reporter*> db_reporter_{};  // dbReporter
  mutable std::mutex interval_mu_;
  std::string report_interval_ = "1 Hour";  // reportInterval, guarded by interval_mu_
};

}  // namespace mw
