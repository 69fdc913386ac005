/*
 * Drives the event store against real SQLite files and checks both the stored rows and the lines
 * it logs. InitDB opens the file and yields a Reporter, SetReporter hands that to the EventStore,
 * and SaveDB writes one finding through it. The tests do not look at a result from SaveDB, so the
 * captured log is where success or failure shows. Rows are read back over a separate connection,
 * which proves they reached the database and not just the store's memory. The store also remembers
 * the last interval it was given, with or without a database.
 */
#include "report/event_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
    // here and the caller goes on with an empty result.
    ADD_FAILURE() << sql << ": " << rows.error().text();
    return {};
  }
  return std::move(rows).value();
}

void Exec(const std::string& db_path, const std::string& sql) {
  // sqlite3_open creates a missing file, so this helper can also build a fixture database from
  // nothing. A failed ASSERT below leaves only this function, not the test that called it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // err is still null after a successful statement, and sqlite3_free accepts null.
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
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EventStore store(log.logger);
  store.SetReporter(std::move(r).value());

  // The leading space in the source is part of the value and has to come back untrimmed.
  store.SaveDB(Sample("1", " Local Directory", "50/h"));
  // The packet path leaves most columns empty.
  store.SaveDB(Finding{.kind = FindingKind::kDirectSmtp,
                       .time = "2024-05-01 13:46:00",
                       .source = "1001",
                       .sender = "alice",
                       .timeinterval = store.ReportInterval()});

  // WAL mode is recorded in the database file itself, so this second connection sees it too.
  EXPECT_EQ(Query(path, "PRAGMA journal_mode")[0][0], "wal");
  std::vector<std::string> columns;
  // Each table_info row starts with the column's position, then its name, hence row[1].
  for (auto& row : Query(path, "PRAGMA table_info(emailreports)")) columns.push_back(row[1]);
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "time", "reference_id", "source", "sender",
                                               "cwd", "authsender", "timeinterval", "remarks",
                                               "transaction_log", "action"}));
  auto rows = Query(path,
                    "SELECT id, time, reference_id, source, sender, cwd, authsender, timeinterval, "
                    "remarks, transaction_log, action FROM emailreports ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{
                         "1", "2024-05-01 13:45:10", "1xdJ64-0006v1-0x1", " Local Directory",
                         "user@example.com1", "/home/user/public_html1", "auth1", "50/h", "remark1",
                         "2024-05-01 13:45:10 1xdJ64-0006v1-0x <= user@example.com1", "NULL"}));
  // Empty fields are empty texts, never NULL; the interval is the last one passed.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "2024-05-01 13:46:00", "", "1001", "alice", "",
                                               "", "50/h", "", "", "NULL"}));
  // The nulls are counted in SQL, so the answer does not depend on how the row helper prints a
  // null.
  EXPECT_EQ(Query(path,
                  "SELECT count(*) FROM emailreports WHERE cwd IS NULL OR "
                  "reference_id IS NULL OR transaction_log IS NULL")[0][0],
            "0");
  // Exactly one line per save; InitDB shares this logger, so a successful opening adds none.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Report saved successfully.\n",
                                                      "Report saved successfully.\n"}));
}

// The first store and its reporter end with the inner block, so the second InitDB meets an
// existing file as it would after a restart.
TEST(EventStoreTest, IdsContinueAcrossRestartsWithoutReuse) {
  TempDir dir("mw-store");
  const std::string path = dir / "events.db";
  testing::CapturedLog log;
  {
    EventStore store(log.logger);
    Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger);
    ASSERT_TRUE(r.ok());
    store.SetReporter(std::move(r).value());
    for (int i = 0; i < 3; ++i) store.SaveDB(Sample(std::to_string(i), "Local relay", "10/m"));
  }
  // The highest id is the one that matters: a plain INTEGER PRIMARY KEY takes the largest present
  // id plus one and would hand out 3 again. AUTOINCREMENT remembers the highest id ever used, so
  // the next row gets 4.
  Exec(path, "DELETE FROM emailreports WHERE id = 3");  // an administrator's clean-up
  EventStore store(log.logger);
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger);
  ASSERT_TRUE(r.ok());
  store.SetReporter(std::move(r).value());
  store.SaveDB(Sample("x", "Local relay", "10/m"));
  auto ids = Query(path, "SELECT id FROM emailreports ORDER BY id");
  EXPECT_EQ(ids, (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"4"}}));
}

TEST(EventStoreTest, InitDBFailures) {
  TempDir dir("mw-store");
  // A file that is not a database.
  { std::ofstream(dir / "garbage.db") << std::string(4096, 'x'); }
  // An index already holds the table's name, which IF NOT EXISTS does not excuse.
  Exec(dir / "index.db", "CREATE TABLE other (a); CREATE INDEX emailreports ON other (a);");
  // Only the start of each message is fixed. For the directory case the prefix stops before
  // SQLite's own reason, which is left open.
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
    Result<std::unique_ptr<Reporter>> r = InitDB(c.path, log.logger);
    ASSERT_FALSE(r.ok()) << c.path;
    // rfind with position 0 can match only at the very start, so this is a "starts with" test.
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << r.error().text();
    // The caller gets the failure as a return value alone; logging it here as well would report it
    // twice.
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
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger);
  // Opening succeeds because an existing table is left as it is, whatever its columns. The
  // mismatch comes to light at the first insert.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EventStore store(log.logger);
  store.SetReporter(std::move(r).value());
  store.SaveDB(Sample("1", "Authenticated User", "10/m"));
  store.SaveDB(Sample("2", "Authenticated User", "10/m"));

  const std::string err = "table emailreports has no column named transaction_log";
  const std::vector<std::string> two = {"Error saving report: " + err + "\n",
                                        "Failed to log to DB: " + err + "\n"};
  std::vector<std::string> expected = two;
  // The second save gives the same pair again, so one failed insert does not stop the store from
  // trying the next.
  expected.insert(expected.end(), two.begin(), two.end());
  EXPECT_EQ(log.Messages(), expected);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM emailreports")[0][0], "0");
}

TEST(EventStoreTest, BeforeTheDatabaseIsOpenNothingIsStored) {
  testing::CapturedLog log;
  EventStore store(log.logger);
  EXPECT_EQ(store.ReportInterval(), "1 Hour");
  EXPECT_EQ(store.dbReporter(), nullptr);
  // This passes the store's own default back in, so the interval is still "1 Hour" afterwards.
  store.SaveDB(Sample("1", "1001", store.ReportInterval()));
  EXPECT_EQ(store.ReportInterval(), "1 Hour");
  store.SaveDB(Sample("1", " Local Directory", "50/h"));
  // The interval is remembered although the finding was not stored: SaveDB takes it over even
  // without a reporter.
  EXPECT_EQ(store.ReportInterval(), "50/h");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"❌ Error: Database not initialized yet!\n",
                                                      "❌ Error: Database not initialized yet!\n"}));
}

// Many tasks store findings at once while the database is being published, as packet
// inspection tasks do while the log monitor starts.
TEST(EventStoreTest, ConcurrentSaveDBFromManyThreads) {
  TempDir dir("mw-store");
  const std::string path = dir / "events.db";
  testing::CapturedLog log;
  EventStore store(log.logger);
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger);
  ASSERT_TRUE(r.ok());

  constexpr int kThreads = 8, kPerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. store is
    // shared by reference and outlives them, since they are joined below.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        store.SaveDB(Sample(tag, std::to_string(t), tag));
        (void)store.ReportInterval();
      }
    });
  }
  // Published while the threads are already saving, so how many saves come too early differs from
  // run to run. Both outcomes are accepted, and only their sum is fixed.
  store.SetReporter(std::move(r).value());
  for (auto& th : threads) th.join();

  int saved = 0, early = 0;
  for (const std::string& m : log.Messages()) {
    if (m == "Report saved successfully.\n") {
      ++saved;
    } else if (m == "❌ Error: Database not initialized yet!\n") {
      ++early;
    } else {
      // Any other message, such as a locked database, fails the test.
      ADD_FAILURE() << m;
    }
  }
  EXPECT_EQ(saved + early, kThreads * kPerThread);
  // Each success line must stand for exactly one row, so no save is reported without being stored
  // or stored without being reported.
  EXPECT_EQ(Query(path, "SELECT count(*) FROM emailreports")[0][0], std::to_string(saved));
  // Every row is whole: its fields all come from one finding.
  EXPECT_EQ(Query(path,
                  "SELECT count(*) FROM emailreports WHERE sender <> "
                  "'user@example.com' || timeinterval OR source <> "
                  "substr(timeinterval, 1, instr(timeinterval, '-') - 1)")[0][0],
            "0");
  EXPECT_EQ(Query(path, "PRAGMA integrity_check")[0][0], "ok");
}

}  // namespace
}  // namespace mw
