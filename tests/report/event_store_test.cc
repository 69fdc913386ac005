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

namespace mw {
namespace {

namespace fs = std::filesystem;

class ScopedDir {
 public:
  ScopedDir() {
    std::string tmpl = (fs::temp_directory_path() / "mw-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScopedDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads rows through a connection of its own, as an administrator's sqlite3 would.
// NULL is returned as "<NULL>".
std::vector<std::vector<std::string>> Query(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<std::vector<std::string>> rows;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      row.push_back(t ? reinterpret_cast<const char*>(t) : "<NULL>");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

void Exec(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

EmailTransaction Finding(const std::string& tag) {
  EmailTransaction t;
  t.Timestamp = "2024-05-01 13:45:10";
  t.MessageID = "1xdJ64-0006v1-0x" + tag;
  t.Sender = "user@example.com" + tag;
  t.AuthUser = "auth" + tag;
  t.Remarks = "remark" + tag;
  t.CWD = "/home/user/public_html" + tag;
  t.LogLines = "2024-05-01 13:45:10 1xdJ64-0006v1-0x <= user@example.com" + tag;
  return t;
}

TEST(EventStoreTest, NewDatabaseStoresEveryFieldInItsColumn) {
  ScopedDir dir;
  const std::string path = dir / "events.db";
  testing::CapturedLog log;
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EventStore store(log.logger);
  store.SetReporter(std::move(r).value());

  store.SaveDB(Finding("1"), " Local Directory", "50/h");
  EmailTransaction packet;  // the packet path leaves most fields empty
  packet.Timestamp = "2024-05-01 13:46:00";
  packet.Sender = "alice";
  store.SaveDB(packet, "1001", store.ReportInterval());

  EXPECT_EQ(Query(path, "PRAGMA journal_mode")[0][0], "wal");
  std::vector<std::string> columns;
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
                         "2024-05-01 13:45:10 1xdJ64-0006v1-0x <= user@example.com1", "<NULL>"}));
  // Empty fields are empty texts, never NULL; the interval is the last one passed.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "2024-05-01 13:46:00", "", "1001", "alice", "",
                                               "", "50/h", "", "", "<NULL>"}));
  EXPECT_EQ(Query(path,
                  "SELECT count(*) FROM emailreports WHERE cwd IS NULL OR "
                  "reference_id IS NULL OR transaction_log IS NULL")[0][0],
            "0");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Report saved successfully.\n",
                                                      "Report saved successfully.\n"}));
}

TEST(EventStoreTest, IdsContinueAcrossRestartsWithoutReuse) {
  ScopedDir dir;
  const std::string path = dir / "events.db";
  testing::CapturedLog log;
  {
    EventStore store(log.logger);
    Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger);
    ASSERT_TRUE(r.ok());
    store.SetReporter(std::move(r).value());
    for (int i = 0; i < 3; ++i) store.SaveDB(Finding(std::to_string(i)), "Local relay", "10/m");
  }
  Exec(path, "DELETE FROM emailreports WHERE id = 3");  // an administrator's clean-up
  EventStore store(log.logger);
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger);
  ASSERT_TRUE(r.ok());
  store.SetReporter(std::move(r).value());
  store.SaveDB(Finding("x"), "Local relay", "10/m");
  auto ids = Query(path, "SELECT id FROM emailreports ORDER BY id");
  EXPECT_EQ(ids, (std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"4"}}));
}

TEST(EventStoreTest, InitDBFailures) {
  ScopedDir dir;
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
    Result<std::unique_ptr<Reporter>> r = InitDB(c.path, log.logger);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << r.error().text();
    EXPECT_TRUE(log.Messages().empty());
  }
  EXPECT_FALSE(fs::exists(dir / "missing-dir"));
}

TEST(EventStoreTest, TableMissingAColumnFailsEveryInsertWithTwoLines) {
  ScopedDir dir;
  const std::string path = dir / "old.db";
  Exec(path,
       "CREATE TABLE emailreports (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT, "
       "reference_id TEXT, source TEXT, sender TEXT, cwd TEXT, authsender TEXT, "
       "timeinterval TEXT, remarks TEXT, action TEXT)");
  testing::CapturedLog log;
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EventStore store(log.logger);
  store.SetReporter(std::move(r).value());
  store.SaveDB(Finding("1"), "Authenticated User", "10/m");
  store.SaveDB(Finding("2"), "Authenticated User", "10/m");

  const std::string err = "table emailreports has no column named transaction_log";
  const std::vector<std::string> two = {"Error saving report: " + err + "\n",
                                        "Failed to log to DB: " + err + "\n"};
  std::vector<std::string> expected = two;
  expected.insert(expected.end(), two.begin(), two.end());
  EXPECT_EQ(log.Messages(), expected);
  EXPECT_EQ(Query(path, "SELECT count(*) FROM emailreports")[0][0], "0");
}

TEST(EventStoreTest, BeforeTheDatabaseIsOpenNothingIsStored) {
  testing::CapturedLog log;
  EventStore store(log.logger);
  EXPECT_EQ(store.ReportInterval(), "1 Hour");
  EXPECT_EQ(store.dbReporter(), nullptr);
  store.SaveDB(Finding("1"), "1001", store.ReportInterval());
  EXPECT_EQ(store.ReportInterval(), "1 Hour");
  store.SaveDB(Finding("1"), " Local Directory", "50/h");
  EXPECT_EQ(store.ReportInterval(), "50/h");
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"❌ Error: Database not initialized yet!\n",
                                                      "❌ Error: Database not initialized yet!\n"}));
}

// Many tasks store findings at once while the database is being published, as packet
// inspection tasks do while the log monitor starts.
TEST(EventStoreTest, ConcurrentSaveDBFromManyThreads) {
  ScopedDir dir;
  const std::string path = dir / "events.db";
  testing::CapturedLog log;
  EventStore store(log.logger);
  Result<std::unique_ptr<Reporter>> r = InitDB(path, log.logger);
  ASSERT_TRUE(r.ok());

  constexpr int kThreads = 8, kPerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        store.SaveDB(Finding(tag), std::to_string(t), tag);
        (void)store.ReportInterval();
      }
    });
  }
  store.SetReporter(std::move(r).value());
  for (auto& th : threads) th.join();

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
  EXPECT_EQ(saved + early, kThreads * kPerThread);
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
