#include "store/event_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "store/stored_rows.h"
#include "support/capture_log.h"
#include "support/db_rows.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Reads rows through a connection of its own, as an administrator's sqlite3 would.
testing::Rows Query(const std::string& db_path, const std::string& sql) {
  Result<testing::Rows> rows = testing::QueryRows(db_path, sql);
  if (!rows.ok()) {
    ADD_FAILURE() << sql << ": " << rows.error().text();
    return {};
  }
  return std::move(rows).value();
}

void Exec(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

Finding Sample(const std::string& tag, std::string source, std::string interval) {
  return Finding{
      .kind = FindingKind::kLocalScript,
      .time = "2024-05-01 13:45:10",
      .reference_id = "1xdJ64-0006v1-0x" + tag,
      .source = std::move(source),
      .sender = "user@example.com" + tag,
      .cwd = "/home/user/public_html" + tag,
      .authsender = "auth" + tag,
      .timeinterval = std::move(interval),
      .remarks = "remark" + tag,
      .transaction_log = "2024-05-01 13:45:10 1xdJ64-0006v1-0x <= user@example.com" + tag};
}

TEST(EventStoreTest, NewDatabaseStoresEveryFieldInItsColumn) {
  TempDir dir("mw-store");
  const std::string path = dir / "events.db";
  testing::CapturedLog log;
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger, RealFileSystem());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EventStore store(log.logger, log.clock);
  store.SetReporter(std::move(r).value());

  Finding script = Sample("1", " Local Directory", "50/h");
  script.account = "user";
  script.submitter = "nobody";
  store.SaveDB(script);
  // The packet path leaves most columns empty.
  store.SaveDB(Finding{.kind = FindingKind::kDirectSmtp,
                       .time = "2024-05-01 13:46:00",
                       .source = "1001",
                       .sender = "alice",
                       .timeinterval = store.ReportInterval(),
                       .account = "alice",
                       .uid = 1001});
  // A finding whose account is unknown stores NULL in the typed columns it lacks.
  store.SaveDB(Finding{.kind = FindingKind::kForgedLogLines, .time = "2024-05-01 13:47:00"});
  store.Flush();

  EXPECT_EQ(Query(path, "PRAGMA journal_mode")[0][0], "wal");
  std::vector<std::string> columns;
  for (auto& row : Query(path, "PRAGMA table_info(emailreports)")) columns.push_back(row[1]);
  EXPECT_EQ(columns,
            (std::vector<std::string>{"id", "time", "reference_id", "source", "sender", "cwd",
                                      "authsender", "timeinterval", "remarks", "transaction_log",
                                      "action", "kind", "account", "uid", "submitter"}));
  auto rows = Query(path,
                    "SELECT id, time, reference_id, source, sender, cwd, authsender, timeinterval, "
                    "remarks, transaction_log, action, kind, account, typeof(uid), uid, submitter "
                    "FROM emailreports ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{
                         "1", "2024-05-01 13:45:10", "1xdJ64-0006v1-0x1", " Local Directory",
                         "user@example.com1", "/home/user/public_html1", "auth1", "50/h", "remark1",
                         "2024-05-01 13:45:10 1xdJ64-0006v1-0x <= user@example.com1", "NULL",
                         "local_script", "user", "null", "NULL", "nobody"}));
  // Empty fields are empty texts, never NULL; the interval is the last one passed.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "2024-05-01 13:46:00", "", "1001", "alice", "",
                                               "", "50/h", "", "", "NULL", "direct_smtp", "alice",
                                               "integer", "1001", "NULL"}));
  EXPECT_EQ(rows[2],
            (std::vector<std::string>{"3", "2024-05-01 13:47:00", "", "", "", "", "", "", "", "",
                                      "NULL", "forged_log_lines", "NULL", "null", "NULL", "NULL"}));
  EXPECT_EQ(Query(path,
                  "SELECT count(*) FROM emailreports WHERE cwd IS NULL OR "
                  "reference_id IS NULL OR transaction_log IS NULL")[0][0],
            "0");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Report saved successfully.\n",
                                                      "Report saved successfully.\n",
                                                      "Report saved successfully.\n"}));
}

// A database made before the typed columns: every row keeps its id and its bytes and
// reads NULL in the new columns (its kind told by its texts); new rows fill them.
TEST(EventStoreTest, OldDatabaseGainsTheTypedColumnsAndKeepsItsRows) {
  TempDir dir("mw-store");
  const std::string path = dir / "events.db";
  // The table as the service first made it, with rows of each kind, one row another
  // program wrote, a deleted row (the sequence stays past it) and an action.
  Exec(path,
       "CREATE TABLE emailreports (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT, "
       "reference_id TEXT DEFAULT NULL, source TEXT, sender TEXT, cwd TEXT DEFAULT NULL, "
       "authsender TEXT DEFAULT NULL, timeinterval TEXT, remarks TEXT, transaction_log TEXT "
       "DEFAULT NULL, action TEXT DEFAULT NULL);"
       "INSERT INTO emailreports (id, time, reference_id, source, sender, cwd, authsender, "
       "timeinterval, remarks, transaction_log, action) VALUES "
       "(3, '2026-12-01 10:00:00', '1xdPVQ-0000PB-02', ' Local Directory', 'a@h.example', "
       "'/home/a/www', '', '10/m', '', '2026-12-01 10:00:00 1xdPVQ-0000PB-02 <= a@h.example "
       "U=a P=local', 'held 2 messages'),"
       "(4, '2026-12-01 10:01:00', '', '1002', 'webacct', '/tmp', 'SourceIP:192.0.2.1:4000', "
       "'per attempt', 'Direct SMTP abuse', '', NULL),"
       "(5, '2026-12-01 10:02:00', 'id', 'Authenticated User', 'u@c.example', '', "
       "'login:u@c.example', '50/h', '', 'line', NULL),"
       "(6, '2026-12-01 10:03:00', 'id', 'Local relay', 's@c.example', '', '', '10/m', '', "
       "'line', NULL),"
       "(7, '2026-12-01 10:04:00', '', 'Forged Log Lines', 'a', '/home/a/x', '', '', 'r', 'l', "
       "NULL),"
       "(8, NULL, NULL, 'someone else', NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
       "(9, '2026-12-01 10:05:00', '', 'Local relay', 'gone', '', '', '', '', '', NULL);"
       "DELETE FROM emailreports WHERE id = 9;");
  const std::string nine =
      "SELECT id, time, reference_id, source, sender, cwd, authsender, "
      "timeinterval, remarks, transaction_log, action FROM emailreports "
      "ORDER BY id";
  const testing::Rows before = Query(path, nine);
  ASSERT_EQ(before.size(), 6u);

  testing::CapturedLog log;
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger, RealFileSystem());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Query(path, nine), before);
  EXPECT_EQ(Query(path,
                  "SELECT count(*) FROM emailreports WHERE kind IS NOT NULL OR account IS "
                  "NOT NULL OR uid IS NOT NULL"),
            (testing::Rows{{"0"}}));
  EXPECT_EQ(Query(path, "SELECT name, type FROM pragma_table_info('emailreports') WHERE cid >= 11"),
            (testing::Rows{
                {"kind", "TEXT"}, {"account", "TEXT"}, {"uid", "INTEGER"}, {"submitter", "TEXT"}}));

  // New rows get the next id and their typed columns.
  Finding relay = Sample("new", "Local relay", "10/m");
  relay.kind = FindingKind::kLocalRelay;
  relay.account = "a";
  ASSERT_TRUE(r.value()->Save(relay).status.ok());
  EXPECT_EQ(Query(path, "SELECT id, kind, account, uid FROM emailreports WHERE id > 8"),
            (testing::Rows{{"10", "local_relay", "a", "NULL"}}));
  r.value().reset();  // closed; opened again, nothing is added twice
  r = InitDB(path, log.logger, RealFileSystem());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Query(path, "SELECT count(*) FROM pragma_table_info('emailreports')"),
            (testing::Rows{{"15"}}));

  // Readers: the kind of an old row from its texts (the one fallback), no account.
  Result<std::unique_ptr<StoredRows>> rows = StoredRows::Open(path);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  Result<std::vector<StoredFinding>> all = rows.value()->RowsAfter(0, 10);
  ASSERT_TRUE(all.ok()) << all.error().text();
  std::vector<std::tuple<int64_t, FindingKind, std::string, std::optional<int64_t>>> typed;
  for (const StoredFinding& row : all.value()) {
    typed.emplace_back(row.id, row.finding.kind, row.finding.account, row.finding.uid);
  }
  using K = FindingKind;
  EXPECT_EQ(typed, (decltype(typed){{3, K::kLocalScript, "", std::nullopt},
                                    {4, K::kDirectSmtp, "", std::nullopt},
                                    {5, K::kAuthenticated, "", std::nullopt},
                                    {6, K::kLocalRelay, "", std::nullopt},
                                    {7, K::kForgedLogLines, "", std::nullopt},
                                    {8, K::kOther, "", std::nullopt},
                                    {10, K::kLocalRelay, "a", std::nullopt}}));
  EXPECT_EQ(all.value()[0].action, "held 2 messages");
  EXPECT_EQ(all.value()[0].finding.transaction_log,
            "2026-12-01 10:00:00 1xdPVQ-0000PB-02 <= a@h.example U=a P=local");
}

// Readers of a database the service has not opened since the typed columns came (the
// commands, run while it is stopped) read them as NULL instead of failing.
TEST(EventStoreTest, ReadersTakeADatabaseWithoutTheTypedColumns) {
  TempDir dir("mw-store");
  const std::string path = dir / "events.db";
  Exec(path, std::string(kCreateTableSQL) +
                 "; INSERT INTO emailreports (source, sender) VALUES ('Authenticated User', 'u'), "
                 "('1001', 'x');");
  Result<std::unique_ptr<StoredRows>> rows = StoredRows::Open(path);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  Result<std::vector<StoredFinding>> all = rows.value()->RowsAfter(0, 10);
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all.value().size(), 2u);
  EXPECT_EQ(all.value()[0].finding.kind, FindingKind::kAuthenticated);
  EXPECT_EQ(all.value()[1].finding.kind, FindingKind::kOther);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM pragma_table_info('emailreports')"),
            (testing::Rows{{"11"}}));  // read-only: nothing added
}

TEST(EventStoreTest, IdsContinueAcrossRestartsWithoutReuse) {
  TempDir dir("mw-store");
  const std::string path = dir / "events.db";
  testing::CapturedLog log;
  {
    EventStore store(log.logger, log.clock);
    Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger, RealFileSystem());
    ASSERT_TRUE(r.ok());
    store.SetReporter(std::move(r).value());
    for (int i = 0; i < 3; ++i) store.SaveDB(Sample(std::to_string(i), "Local relay", "10/m"));
  }
  Exec(path, "DELETE FROM emailreports WHERE id = 3");  // an administrator's clean-up
  EventStore store(log.logger, log.clock);
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger, RealFileSystem());
  ASSERT_TRUE(r.ok());
  store.SetReporter(std::move(r).value());
  store.SaveDB(Sample("x", "Local relay", "10/m"));
  store.Flush();
  auto ids = Query(path, "SELECT id FROM emailreports ORDER BY id");
  EXPECT_EQ(ids, (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"4"}}));
}

// Another connection holding a lock while the service opens the database (an
// administrator's sqlite3 in a transaction) delays the start; it does not fail it.
TEST(EventStoreTest, InitDBWaitsForAnotherConnectionsLock) {
  TempDir dir("mw-store");
  const std::string path = dir / "events.db";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  });
  testing::CapturedLog log;
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger, RealFileSystem());
  release.join();
  sqlite3_close(other);
  ASSERT_TRUE(r.ok()) << r.error().text();
}

TEST(EventStoreTest, InitDBFailures) {
  TempDir dir("mw-store");
  // A file that is not a database.
  { std::ofstream(dir / "garbage.db") << std::string(4096, 'x'); }
  // An index already holds the table's name, which IF NOT EXISTS does not excuse.
  Exec(dir / "index.db", "CREATE TABLE other (a); CREATE INDEX emailreports ON other (a);");
  struct Case {
    std::string path;
    std::string prefix;
  } cases[] = {
      {dir / "missing-dir/events.db", "failed to enable WAL: unable to open database file"},
      {dir / "", "failed to enable WAL: "},  // a directory
      {dir / "garbage.db", "failed to enable WAL: file is not a database"},
      {dir / "index.db", "failed to create table: there is already an index named emailreports"},
  };
  for (const Case& c : cases) {
    testing::CapturedLog log;
    Result<std::unique_ptr<Reporter>> r = InitDB(c.path, log.logger, RealFileSystem());
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << r.error().text();
    EXPECT_TRUE(log.Messages().empty());
  }
  EXPECT_FALSE(fs::exists(dir / "missing-dir"));
}

TEST(EventStoreTest, TableMissingAColumnFailsEveryInsertWithTwoLines) {
  TempDir dir("mw-store");
  const std::string path = dir / "old.db";
  Exec(path,
       "CREATE TABLE emailreports (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT, "
       "reference_id TEXT, source TEXT, sender TEXT, cwd TEXT, authsender TEXT, "
       "timeinterval TEXT, remarks TEXT, action TEXT)");
  testing::CapturedLog log;
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger, RealFileSystem());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EventStore store(log.logger, log.clock);
  store.SetReporter(std::move(r).value());
  store.SaveDB(Sample("1", "Authenticated User", "10/m"));
  store.SaveDB(Sample("2", "Authenticated User", "10/m"));
  store.Flush();

  const std::string err = "table emailreports has no column named transaction_log";
  const std::vector<std::string> two = {"Error saving report: " + err + "\n",
                                        "Failed to log to DB: " + err + "\n"};
  std::vector<std::string> expected = two;
  expected.insert(expected.end(), two.begin(), two.end());
  EXPECT_EQ(log.Messages(), expected);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM emailreports")[0][0], "0");
}

// A finding made before the database is open (a direct-SMTP attempt while the log
// monitor starts) waits for it, and is stored, in order, once it opens.
TEST(EventStoreTest, FindingsBeforeTheDatabaseIsOpenWaitForIt) {
  TempDir dir("mw-store");
  const std::string path = dir / "events.db";
  testing::CapturedLog log;
  EventStore store(log.logger, log.clock);
  EXPECT_EQ(store.ReportInterval(), "1 Hour");
  EXPECT_EQ(store.dbReporter(), nullptr);
  store.SaveDB(Sample("1", "1001", store.ReportInterval()));
  EXPECT_EQ(store.ReportInterval(), "1 Hour");
  store.SaveDB(Sample("2", " Local Directory", "50/h"));
  EXPECT_EQ(store.ReportInterval(), "50/h");
  const std::string early = "❌ Error: Database not initialized yet!\n";
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{early, early}));

  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger, RealFileSystem());
  ASSERT_TRUE(r.ok());
  store.SetReporter(std::move(r).value());
  store.Flush();
  EXPECT_EQ(Query(path, "SELECT id, sender FROM emailreports ORDER BY id"),
            (testing::Rows{{"1", "user@example.com1"}, {"2", "user@example.com2"}}));
  const std::string saved = "Report saved successfully.\n";
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{early, early, saved, saved}));
}

// Many tasks store findings at once while the database is being published, as packet
// inspection tasks do while the log monitor starts.
TEST(EventStoreTest, ConcurrentSaveDBFromManyThreads) {
  TempDir dir("mw-store");
  const std::string path = dir / "events.db";
  testing::CapturedLog log;
  EventStore store(log.logger, log.clock);
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger, RealFileSystem());
  ASSERT_TRUE(r.ok());

  constexpr int kThreads = 8, kPerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        store.SaveDB(Sample(tag, std::to_string(t), tag));
        (void)store.ReportInterval();
      }
    });
  }
  store.SetReporter(std::move(r).value());
  for (auto& th : threads) th.join();
  store.Flush();

  int saved = 0, early = 0;
  for (const std::string& m : log.Messages()) {
    if (m == "Report saved successfully.\n") {
      ++saved;
    } else if (m == "❌ Error: Database not initialized yet!\n") {
      ++early;
    } else {
      ADD_FAILURE() << m;
    }
  }
  EXPECT_EQ(saved, kThreads * kPerThread);  // those made before the publication waited
  EXPECT_LE(early, kThreads * kPerThread);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM emailreports")[0][0], std::to_string(saved));
  // Every row is whole: its fields all come from one finding.
  EXPECT_EQ(Query(path,
                  "SELECT count(*) FROM emailreports WHERE sender <> "
                  "'user@example.com' || timeinterval OR source <> "
                  "substr(timeinterval, 1, instr(timeinterval, '-') - 1)")[0][0],
            "0");
  EXPECT_EQ(Query(path, "PRAGMA integrity_check")[0][0], "ok");
}

// A row writer whose every outcome the test scripts; it can hold the writer thread
// inside an insert until released.
class ScriptedRows final : public RowWriter {
 public:
  // Outcome of the n-th call (from 0); calls beyond the script have `beyond`.
  std::vector<SaveOutcome> script;
  SaveOutcome beyond;

  SaveOutcome Save(const Finding& f) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (calls_ >= hold_from_) open_ = false;
    held_ = !open_;
    released_.notify_all();
    released_.wait(lock, [this] { return open_; });
    held_ = false;
    size_t n = calls_++;
    SaveOutcome out = n < script.size() ? script[n] : beyond;
    if (out.status.ok()) stored_.push_back(f.sender);
    return out;
  }
  // Findings it takes together (1: none), and the outcome of every SaveTogether.
  size_t together = 1;
  SaveOutcome togetherOutcome;
  size_t MaxTogether() const override { return together; }
  SaveOutcome SaveTogether(const std::vector<const Finding*>& findings) override {
    std::lock_guard<std::mutex> lock(mu_);
    batches_.push_back(findings.size());
    if (togetherOutcome.status.ok()) {
      for (const Finding* f : findings) stored_.push_back(f->sender);
    }
    return togetherOutcome;
  }
  // The size of each SaveTogether call's batch.
  std::vector<size_t> Batches() {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
  // Holds the writer from its call `n` (counted from 0) on.
  void HoldFrom(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_from_ = n;
  }
  // Waits until the writer is held inside a call.
  void WaitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    released_.wait(lock, [this] { return held_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
      hold_from_ = SIZE_MAX;
    }
    released_.notify_all();
  }
  std::vector<std::string> Stored() {
    std::lock_guard<std::mutex> lock(mu_);
    return stored_;
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool open_ = true;
  bool held_ = false;
  size_t hold_from_ = SIZE_MAX;
  size_t calls_ = 0;
  std::vector<std::string> stored_;
  std::vector<size_t> batches_;
};

std::vector<std::string> Senders(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back("user@example.com" + std::to_string(i));
  return v;
}

// A failure that can pass is retried with the same finding at the head until it
// succeeds: no finding is lost, order is kept, the failure is reported once, and the
// end of the backlog once.
TEST(EventStoreTest, FailuresThatCanPassAreRetriedInOrder) {
  testing::CapturedLog log;
  ServiceMetrics metrics;
  EventStore store(log.logger, log.clock,
                   EventStoreOptions{.retryPause = std::chrono::seconds(1), .metrics = &metrics});
  auto rows = std::make_unique<ScriptedRows>();
  ScriptedRows* scripted = rows.get();
  const SaveOutcome busy{Error("database is locked"), true};
  scripted->script = {{}, busy, busy, busy};
  store.SetReporter(std::move(rows));
  const MonoTime start = log.clock.Now();

  store.SaveDB(Sample("0", "Local relay", "10/m"));
  store.Flush();
  scripted->Hold();  // the next finding fails three times while four more queue up
  for (int i = 1; i < 6; ++i) store.SaveDB(Sample(std::to_string(i), "Local relay", "10/m"));
  scripted->Release();
  store.Flush();

  EXPECT_EQ(scripted->Stored(), Senders(0, 6));
  const std::string saved = "Report saved successfully.\n";
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                saved, "Error saving report: database is locked\n",
                                "Failed to log to DB: database is locked\n", saved, saved, saved,
                                saved, saved, "Stored 5 findings that waited for the database\n"}));
  EXPECT_EQ(log.clock.Now() - start, std::chrono::seconds(3));  // one pause per failure
  EXPECT_EQ(metrics.databaseErrors.Value(), 3u);  // each failed attempt, logged once or not

  // The next failure is a new run: reported again, and its end too.
  scripted->script.resize(9);  // the nine calls so far
  scripted->script.push_back(busy);
  scripted->Hold();  // both queue before the first attempt, as above
  store.SaveDB(Sample("6", "Local relay", "10/m"));
  store.SaveDB(Sample("7", "Local relay", "10/m"));
  scripted->Release();
  store.Flush();
  EXPECT_EQ(scripted->Stored(), Senders(0, 8));
  const std::vector<std::string> all = log.Messages();
  ASSERT_GE(all.size(), 5u);
  std::vector<std::string> tail(all.end() - 5, all.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"Error saving report: database is locked\n",
                                      "Failed to log to DB: database is locked\n", saved, saved,
                                      "Stored 2 findings that waited for the database\n"}));
}

// Findings that queued up while the writer was busy (a backlog read after a restart) are
// stored several to a transaction, in order. When such a transaction fails, nothing of it
// was stored: each is tried again on its own, so that a failure is reported, retried or
// dropped for the finding it concerns, as when findings come one by one.
TEST(EventStoreTest, AQueuedBurstIsStoredTogetherAndAFailedBatchOneByOne) {
  for (const bool batchFails : {false, true}) {
    SCOPED_TRACE(batchFails ? "the batch fails" : "the batch is stored");
    testing::CapturedLog log;
    EventStore store(log.logger, log.clock);
    auto rows = std::make_unique<ScriptedRows>();
    ScriptedRows* scripted = rows.get();
    scripted->together = 3;
    if (batchFails) {
      scripted->togetherOutcome = {Error("database is locked"), true};
      // One at a time: the first retried after its failure, the second dropped.
      scripted->script = {
          {}, {Error("database is locked"), true}, {}, {Error("no such column"), false}};
    }
    store.SetReporter(std::move(rows));
    scripted->HoldFrom(0);  // the first finding is being inserted while five more queue up
    store.SaveDB(Sample("0", "Local relay", "10/m"));
    scripted->WaitHeld();
    for (int i = 1; i < 6; ++i) store.SaveDB(Sample(std::to_string(i), "Local relay", "10/m"));
    scripted->Release();
    store.Flush();

    const std::string saved = "Report saved successfully.\n";
    if (!batchFails) {
      EXPECT_EQ(scripted->Stored(), Senders(0, 6));
      EXPECT_EQ(scripted->Batches(), (std::vector<size_t>{3, 2}));
      EXPECT_EQ(log.Messages(), std::vector<std::string>(6, saved));
      continue;
    }
    std::vector<std::string> want = Senders(0, 6);
    want.erase(want.begin() + 2);  // "2" could not be stored
    EXPECT_EQ(scripted->Stored(), want);
    // The three of the failed batch went one by one, then the last two were tried
    // together again (and, failing too, went one by one).
    EXPECT_EQ(scripted->Batches(), (std::vector<size_t>{3, 2}));
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{
                  saved, "Error saving report: database is locked\n",
                  "Failed to log to DB: database is locked\n", saved,
                  "Error saving report: no such column\n", "Failed to log to DB: no such column\n",
                  saved, saved, saved, "Stored 4 findings that waited for the database\n"}));
  }
}

// After a failure that passed, the findings that waited behind it are stored together
// and counted in the record that ends the backlog.
TEST(EventStoreTest, FindingsStoredTogetherAfterAFailureAreCounted) {
  testing::CapturedLog log;
  EventStore store(log.logger, log.clock);
  auto rows = std::make_unique<ScriptedRows>();
  ScriptedRows* scripted = rows.get();
  scripted->together = 8;
  scripted->script = {{Error("database is locked"), true}};
  store.SetReporter(std::move(rows));
  scripted->HoldFrom(0);
  store.SaveDB(Sample("0", "Local relay", "10/m"));
  scripted->WaitHeld();
  for (int i = 1; i < 6; ++i) store.SaveDB(Sample(std::to_string(i), "Local relay", "10/m"));
  scripted->Release();
  store.Flush();
  EXPECT_EQ(scripted->Stored(), Senders(0, 6));
  EXPECT_EQ(scripted->Batches(), (std::vector<size_t>{5}));
  const std::vector<std::string> all = log.Messages();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "Stored 6 findings that waited for the database\n");
}

// A failure that cannot pass (a table lacking a column) drops that finding only.
TEST(EventStoreTest, FailureThatCannotPassDropsOnlyThatFinding) {
  testing::CapturedLog log;
  EventStore store(log.logger, log.clock);
  auto rows = std::make_unique<ScriptedRows>();
  rows->script = {{Error("no such column"), false}};
  ScriptedRows* scripted = rows.get();
  store.SetReporter(std::move(rows));
  store.SaveDB(Sample("0", "Local relay", "10/m"));
  store.SaveDB(Sample("1", "Local relay", "10/m"));
  store.Flush();
  EXPECT_EQ(scripted->Stored(), Senders(1, 2));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Error saving report: no such column\n",
                                                      "Failed to log to DB: no such column\n",
                                                      "Report saved successfully.\n"}));
}

// A close tries each waiting finding once more and counts those it gives up: the stop
// must not hide them.
TEST(EventStoreTest, CloseCountsTheFindingsItGivesUp) {
  testing::CapturedLog log;
  EventStore store(log.logger, log.clock);
  auto rows = std::make_unique<ScriptedRows>();
  ScriptedRows* scripted = rows.get();
  scripted->script = {{}};
  scripted->beyond = {Error("database is locked"), true};
  store.SetReporter(std::move(rows));
  store.SaveDB(Sample("0", "Local relay", "10/m"));
  store.Flush();
  // The first of these is retried (on the fake clock, without pause) until the close.
  for (int i = 1; i < 4; ++i) store.SaveDB(Sample(std::to_string(i), "Local relay", "10/m"));
  EXPECT_EQ(store.Close(), 3u);  // the close also destroys the row writer
  const std::vector<std::string> messages = log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Report saved successfully.\n"), 1);
  EXPECT_EQ(store.Close(), 0u);
}

// While the writer retries a failure, the queue holds a bounded number of findings and
// bytes; what does not fit is dropped (SaveDB does not wait) and counted in one record
// once the queue is empty again.
TEST(EventStoreTest, OverflowWhileRetryingDropsAndCountsOnce) {
  struct Case {
    const char* name;
    EventStoreOptions options;
    size_t stored;  // of 10 findings: the failing one and those queued behind it
  } cases[] = {
      {"by count", EventStoreOptions{.queueFindings = 4}, 4},
      // Each sample is a little under 500 bytes with the struct itself.
      {"by bytes", EventStoreOptions{.queueBytes = 3 * sizeof(Finding) + 3 * 300}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    EventStore store(log.logger, log.clock, c.options);
    auto rows = std::make_unique<ScriptedRows>();
    ScriptedRows* scripted = rows.get();
    scripted->script = {{Error("database or disk is full"), true}};
    scripted->HoldFrom(1);  // the retry waits until released
    store.SetReporter(std::move(rows));
    for (int i = 0; i < 10; ++i) {
      store.SaveDB(Sample(std::to_string(i), "Local relay", "10/m"));
      if (i == 0) scripted->WaitHeld();
    }
    scripted->Release();
    store.Flush();
    EXPECT_EQ(scripted->Stored(), Senders(0, static_cast<int>(c.stored)));
    const std::vector<std::string> messages = log.Messages();
    ASSERT_EQ(messages.size(), c.stored + 4);
    EXPECT_EQ(messages[0], "Error saving report: database or disk is full\n");
    EXPECT_EQ(messages[messages.size() - 2],
              "Findings queue full: " + std::to_string(10 - c.stored) +
                  " findings dropped without being stored\n");
    EXPECT_EQ(messages.back(),
              "Stored " + std::to_string(c.stored) + " findings that waited for the database\n");
  }
}

// Findings stored after the database file was deleted, and after a restored copy was
// moved over the path, land in the file at the path; the old connection's WAL, still
// holding the last rows, is neither replayed onto the new file nor onto the copy.
TEST(EventStoreTest, DatabaseDeletedOrReplacedUnderTheStore) {
  TempDir dir("mw-store");
  const std::string path = dir / "events.db";
  testing::CapturedLog log;
  EventStore store(log.logger, log.clock);
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger, RealFileSystem());
  ASSERT_TRUE(r.ok());
  store.SetReporter(std::move(r).value());
  store.SaveDB(Sample("old", "Local relay", "10/m"));
  store.Flush();
  ASSERT_TRUE(fs::exists(path + "-wal"));

  ASSERT_EQ(::unlink(path.c_str()), 0);  // the WAL and shared-memory files stay
  store.SaveDB(Sample("after-delete", "Local relay", "10/m"));
  store.Flush();
  EXPECT_EQ(Query(path, "SELECT id, sender FROM emailreports"),
            (testing::Rows{{"1", "user@example.comafter-delete"}}));
  const std::string reopened = "Event database " + path + " was replaced or deleted: reopened it\n";
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Report saved successfully.\n", reopened,
                                                      "Report saved successfully.\n"}));

  // A restored copy, written elsewhere and moved over the path.
  const std::string copy = dir / "restored.db";
  Exec(copy, std::string(kCreateTableSQL) +
                 "; INSERT INTO emailreports (id, sender) VALUES (40, 'restored 1'), "
                 "(41, 'restored 2');");
  ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
  store.SaveDB(Sample("after-restore", "Local relay", "10/m"));
  store.Flush();
  EXPECT_EQ(
      Query(path, "SELECT id, sender FROM emailreports ORDER BY id"),
      (testing::Rows{
          {"40", "restored 1"}, {"41", "restored 2"}, {"42", "user@example.comafter-restore"}}));
  EXPECT_EQ(log.Messages().size(), 5u);
  EXPECT_EQ(log.Messages()[3], reopened);
  EXPECT_EQ(Query(path, "PRAGMA integrity_check")[0][0], "ok");
}

}  // namespace
}  // namespace mw

namespace mw {
namespace {

TEST(EventStoreTest, RetentionDeletesOldRowsInSteps) {
  TempDir dir("mw-store");
  const std::string path = dir / "events.db";
  testing::CapturedLog log;
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger, RealFileSystem());
  ASSERT_TRUE(r.ok());
  EventStore store(log.logger, log.clock, EventStoreOptions{.retentionBatchRows = 2});
  store.SetReporter(std::move(r).value());
  for (const char* time :
       {"2026-11-01 00:00:00", "2026-11-02 10:00:00", "", "2026-11-14 23:59:59", "2026-11-15",
        "2026-11-15 00:00:00", "2026-11-14 23:59:58", "2026-12-01 08:00:00"}) {
    Finding f = Sample("", "Local relay", "10/m");
    f.time = time;
    store.SaveDB(f);
  }
  store.Flush();
  store.Prune("2026-11-15 00:00:00", 30);
  store.Flush();
  // Rows without a whole stamp are kept: their age is unknown.
  EXPECT_EQ(
      Query(path, "SELECT time FROM emailreports ORDER BY id"),
      (testing::Rows{{""}, {"2026-11-15"}, {"2026-11-15 00:00:00"}, {"2026-12-01 08:00:00"}}));
  EXPECT_EQ(log.Messages().back(),
            "Retention: deleted 4 findings older than 30 days (stored before 2026-11-15 "
            "00:00:00)\n");
  // Nothing left to delete: no record.
  const size_t records = log.Messages().size();
  store.Prune("2026-11-15 00:00:00", 30);
  store.Flush();
  EXPECT_EQ(log.Messages().size(), records);
}

// The IDs a finding carries are stored under its row, in the row's transaction; the
// columns of emailreports stay as they were; retention takes them with their row.
TEST(EventStoreTest, MessageIdsAreStoredWithTheirRow) {
  TempDir dir("mw-store");
  const std::string path = dir / "events.db";
  testing::CapturedLog log;
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger, RealFileSystem());
  ASSERT_TRUE(r.ok()) << r.error().text();
  Reporter& reporter = *r.value();
  Finding old = Sample("a", " Local Directory", "10/m");
  old.time = "2026-11-01 00:00:00";
  old.messages = {"1xdPVP-0000Aa-01", "1xdPVP-0000Aa-02"};
  Finding plain = Sample("b", "Local relay", "10/m");  // none: a direct-SMTP finding, say
  plain.time = "2026-12-01 00:00:00";
  Finding recent = Sample("c", "Authenticated User", "50/h");
  recent.time = "2026-12-01 00:00:00";
  recent.messages = {"1rAbCd-00000000Xyz-ABcd"};
  for (const Finding* f : {&old, &plain, &recent}) ASSERT_TRUE(reporter.Save(*f).status.ok());
  EXPECT_EQ(
      Query(path, "SELECT id, message_id FROM finding_messages ORDER BY rowid"),
      (testing::Rows{
          {"1", "1xdPVP-0000Aa-01"}, {"1", "1xdPVP-0000Aa-02"}, {"3", "1rAbCd-00000000Xyz-ABcd"}}));
  EXPECT_EQ(Query(path, "SELECT count(*) FROM pragma_table_info('emailreports')"),
            (testing::Rows{{"15"}}));

  Result<std::unique_ptr<StoredRows>> rows = StoredRows::Open(path);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  for (const auto& [id, want] : std::vector<std::pair<int64_t, std::vector<std::string>>>{
           {1, old.messages}, {2, {}}, {3, recent.messages}, {4, {}}}) {
    Result<std::vector<std::string>> got = rows.value()->MessagesOf(id);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value(), want) << id;
  }

  EXPECT_EQ(reporter.DeleteOlderThan("2026-11-15 00:00:00", 10).value(), 1);
  EXPECT_EQ(Query(path, "SELECT id, message_id FROM finding_messages"),
            (testing::Rows{{"3", "1rAbCd-00000000Xyz-ABcd"}}));

  // IDs that cannot be stored take their row with them: no row a hold would find empty.
  Exec(path,
       "CREATE TRIGGER no_ids BEFORE INSERT ON finding_messages "
       "BEGIN SELECT RAISE(ABORT, 'no ids'); END");
  SaveOutcome failed = reporter.Save(old);
  ASSERT_FALSE(failed.status.ok());
  EXPECT_EQ(failed.status.error().text(), "no ids");
  EXPECT_EQ(Query(path, "SELECT id FROM emailreports ORDER BY id"), (testing::Rows{{"2"}, {"3"}}));
  ASSERT_TRUE(reporter.Save(plain).status.ok());  // a row without IDs is unaffected
  EXPECT_EQ(Query(path, "SELECT max(id) FROM emailreports"), (testing::Rows{{"4"}}));
}

// Several findings in one transaction: each row with its IDs, in order, or none at all.
TEST(EventStoreTest, FindingsStoredTogetherAreAllOrNone) {
  TempDir dir("mw-store");
  const std::string path = dir / "events.db";
  testing::CapturedLog log;
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger, RealFileSystem());
  ASSERT_TRUE(r.ok()) << r.error().text();
  Reporter& reporter = *r.value();
  Finding a = Sample("a", " Local Directory", "10/m");
  a.messages = {"1xdPVP-0000Aa-01", "1xdPVP-0000Aa-02"};
  Finding b = Sample("b", "Local relay", "10/m");
  Finding c = Sample("c", "Authenticated User", "50/h");
  c.messages = {"1rAbCd-00000000Xyz-ABcd"};
  ASSERT_TRUE(reporter.SaveTogether({&a, &b, &c}).status.ok());
  EXPECT_EQ(Query(path, "SELECT id, sender FROM emailreports ORDER BY id"),
            (testing::Rows{{"1", a.sender}, {"2", b.sender}, {"3", c.sender}}));
  EXPECT_EQ(
      Query(path, "SELECT id, message_id FROM finding_messages ORDER BY rowid"),
      (testing::Rows{
          {"1", "1xdPVP-0000Aa-01"}, {"1", "1xdPVP-0000Aa-02"}, {"3", "1rAbCd-00000000Xyz-ABcd"}}));

  // One that cannot be stored: none of them is.
  Exec(path,
       "CREATE TRIGGER refused BEFORE INSERT ON emailreports WHEN NEW.sender = "
       "'user@example.comb' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  SaveOutcome failed = reporter.SaveTogether({&a, &b, &c});
  ASSERT_FALSE(failed.status.ok());
  EXPECT_EQ(failed.status.error().text(), "refused");
  EXPECT_FALSE(failed.retry);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM emailreports"), (testing::Rows{{"3"}}));
  EXPECT_EQ(Query(path, "SELECT count(*) FROM finding_messages"), (testing::Rows{{"3"}}));
  ASSERT_TRUE(reporter.SaveTogether({&a, &c}).status.ok());
  EXPECT_EQ(Query(path, "SELECT max(id), count(*) FROM emailreports"), (testing::Rows{{"5", "5"}}));
}

// A writer that records the order of its calls; the first retention step waits until
// the test lets it go.
class OrderWriter final : public RowWriter {
 public:
  SaveOutcome Save(const Finding& f) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("save " + f.reference_id);
    return {};
  }
  Result<int64_t> DeleteOlderThan(const std::string&, int64_t limit) override {
    std::unique_lock<std::mutex> lock(mu_);
    calls_.push_back("delete");
    ++steps_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return steps_ < 3 ? limit : int64_t{1};
  }
  void WaitForStep(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return steps_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  int steps_ = 0;
  bool released_ = false;
};

TEST(EventStoreTest, FindingsAreStoredBetweenRetentionSteps) {
  testing::CapturedLog log;
  EventStore store(log.logger, log.clock, EventStoreOptions{.retentionBatchRows = 500});
  auto writer = std::make_unique<OrderWriter>();
  OrderWriter& w = *writer;
  store.SetReporter(std::move(writer));
  store.Prune("2026-11-15 00:00:00", 30);
  w.WaitForStep(1);
  store.SaveDB(Finding{.reference_id = "a"});
  store.SaveDB(Finding{.reference_id = "b"});
  w.Release();
  store.Flush();
  EXPECT_EQ(w.calls(),
            (std::vector<std::string>{"delete", "save a", "save b", "delete", "delete"}));
  EXPECT_EQ(log.Messages().back(),
            "Retention: deleted 1001 findings older than 30 days (stored before 2026-11-15 "
            "00:00:00)\n");
}

}  // namespace
}  // namespace mw
