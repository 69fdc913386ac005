// Looking back, end to end with the real binary: `findings` on a database with known
// rows, retention deleting old rows from a running service's database, and `replay`
// leaving the service's files alone.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "store/event_store.h"
#include "store/schema.h"
#include "support/datagram_sink.h"
#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Row {
  std::string time, reference_id, source, sender, cwd, authsender, interval, remarks, log;
};

// Makes the database as the service does and inserts the rows in order.
void MakeDb(const std::string& path, const std::vector<Row>& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  const Status schema = MakeSchema(db);
  ASSERT_TRUE(schema.ok()) << schema.error().text();
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, std::string(kInsertSQL).c_str(), -1, &stmt, nullptr), SQLITE_OK);
  for (const Row& r : rows) {
    const std::string* values[] = {&r.time,       &r.reference_id, &r.source,  &r.sender, &r.cwd,
                                   &r.authsender, &r.interval,     &r.remarks, &r.log};
    for (int i = 0; i < 9; ++i) {
      sqlite3_bind_text(stmt, i + 1, values[i]->c_str(), -1, SQLITE_TRANSIENT);
    }
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string Ago(std::chrono::seconds d) {
  return FormatEximStamp(std::chrono::system_clock::now() - d);
}

class FindingsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    MW_SKIP_UNLESS_E2E();
    sb_.MakeServiceDirs();
    rows_ = {
        {Ago(48h), "1aaaaa-000001-01", " Local Directory", "web@server.example",
         "/home/web/public_html", "", "10/m", "", "L1"},
        {Ago(3h), "1aaaaa-000002-02", "Authenticated User", "user@example.com", "",
         "dovecot_login:user@example.com", "5/m", "Spam T=>\x1b[2Jcheap", "L2"},
        {Ago(50min), "1aaaaa-000003-03", "Local relay", "bob@example.com", "", "", "50/h", "",
         "L3"},
        {Ago(20min), "", "1001", "mwuser1", "", "SourceIP:192.0.2.1:40512", "per attempt",
         "Direct SMTP abuse", ""},
        {Ago(5min), "1aaaaa-000005-05", "Authenticated User", "Bob@example.net", "",
         "login:Bob@example.net", "50/h", "", "L5"},
    };
    ASSERT_NO_FATAL_FAILURE(MakeDb(sb_.EventDbPath(), rows_));
  }
  // The CSV line of row n (1-based).
  std::string Csv(int n) const {
    const Row& r = rows_[static_cast<size_t>(n - 1)];
    const std::string source = r.source.front() == ' ' ? "\"" + r.source + "\"" : r.source;
    return r.time + "," + r.reference_id + "," + source + "," + r.sender + "," + r.cwd + "," +
           r.authsender + "," + r.interval + "," + r.remarks + "," + r.log;
  }

  ServiceSandbox sb_;
  std::vector<Row> rows_;
};

TEST_F(FindingsE2ETest, FiltersPrintTheExpectedRows) {
  const std::string header =
      "time,reference_id,source,sender,cwd,authsender,timeinterval,remarks,transaction_log";
  const struct {
    std::vector<std::string> args;
    std::vector<int> rows;
    std::string err = "";
  } cases[] = {
      {{}, {1, 2, 3, 4, 5}},
      {{"--since", "1h"}, {3, 4, 5}},
      {{"--since", rows_[1].time}, {2, 3, 4, 5}},
      {{"--since", rows_[1].time.substr(0, 16)}, {2, 3, 4, 5}},
      {{"--sender", "bob"}, {3, 5}},           // any letter case
      {{"--sender", "public_html"}, {1}},      // the directory
      {{"--sender", "dovecot_login:"}, {2}},   // the login
      {{"--source", "local directory"}, {1}},  // spaces and case aside
      {{"--source", "Authenticated User"}, {2, 5}},
      {{"--source", "1001"}, {4}},  // direct SMTP: the account's UID
      {{"--sender", "bob", "--source", "Local relay"}, {3}},
      {{"--limit", "2"},
       {4, 5},  // the newest two, oldest first
       "mailwarden findings: the newest 2 matching findings are shown; --limit N shows more, "
       "--limit 0 all\n"},
      {{"--since", "4h", "--limit", "0"}, {2, 3, 4, 5}},
      {{"--sender", "' OR 1=1 --"}, {}, "mailwarden findings: no finding matches\n"},  // bound
      {{"--sender", "%"}, {}, "mailwarden findings: no finding matches\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"findings", "--format", "csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string name;
    for (const std::string& a : c.args) name += "[" + a + "]";
    const CommandRun run = sb_.Run(args);
    EXPECT_EQ(run.status, 0) << name << run.err;
    std::vector<std::string> expected = {header};
    for (int n : c.rows) expected.push_back(Csv(n));
    EXPECT_EQ(Lines(run.out), expected) << name;
    EXPECT_EQ(run.err, c.err) << name;
  }
}

TEST_F(FindingsE2ETest, TableJsonAndErrors) {
  // A table as wide as COLUMNS says (standard output is no terminal here); the escape
  // sequence a sender put into the subject arrives as text.
  ::setenv("COLUMNS", "100", 1);
  CommandRun run = sb_.Run({"findings", "--source", "authenticated user"});
  ::unsetenv("COLUMNS");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      Lines(run.out),
      (std::vector<std::string>{
          "TIME                 SOURCE              SENDER            INTERVAL  REMARKS",
          rows_[1].time + "  Authenticated User  user@example.com  5/m       Spam T=>\\x1b[2Jcheap",
          rows_[4].time + "  Authenticated User  Bob@example.net   50/h"}));
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);

  run = sb_.Run({"findings", "--format", "json", "--limit", "1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            R"({"time":")" + rows_[4].time +
                R"(","reference_id":"1aaaaa-000005-05","source":"Authenticated User",)"
                R"("sender":"Bob@example.net","cwd":"","authsender":"login:Bob@example.net",)"
                R"("timeinterval":"50/h","remarks":"","transaction_log":"L5"})"
                "\n");
  EXPECT_EQ(run.err,
            "mailwarden findings: the newest 1 matching findings are shown; --limit N shows more, "
            "--limit 0 all\n");

  run = sb_.Run({"findings", "--db", "/opt/none.db"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "mailwarden findings: no findings yet (/opt/none.db does not exist)\n");
  EXPECT_FALSE(fs::exists(sb_.OptDir() + "/none.db"));

  sb_.WriteConfig("{}");
  run = sb_.Run({"findings", "--db", "/opt/mailwarden/app/data/daz_conf.json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      run.err.starts_with("mailwarden findings: cannot read "
                          "/opt/mailwarden/app/data/daz_conf.json: "))
      << run.err;

  run = sb_.Run({"findings", "--since", "yesterday"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.err.starts_with("mailwarden findings: --since yesterday: expected")) << run.err;
}

// The service deletes rows older than retention_days when it starts (and with each
// housekeeping pass), while `findings` reads the same database beside it.
TEST(RetentionE2ETest, OldRowsAreDeletedAtStart) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  sb.WriteConfig(R"({"retention_days": 30})");
  sb.AppendEximLog("");
  const std::string recent = Ago(24h);
  ASSERT_NO_FATAL_FAILURE(
      MakeDb(sb.EventDbPath(),
             {{Ago(24h * 40), "a", "Local relay", "old@example.com", "", "", "10/m", "", ""},
              {Ago(24h * 31), "b", "Local relay", "old@example.com", "", "", "10/m", "", ""},
              {recent, "c", "Local relay", "new@example.com", "", "", "10/m", "", ""}}));
  const CommandRun check = sb.Run({"check"});
  EXPECT_NE(check.out.find("  retention_days: 30 (older findings are deleted)\n"),
            std::string::npos)
      << check.out;

  sb.Start();
  ASSERT_TRUE(
      sb.WaitForLog("Retention: deleted 2 findings older than 30 days (stored before ", 10s))
      << sb.ServiceLog();
  EXPECT_EQ(sb.Query("SELECT reference_id, time FROM emailreports ORDER BY id"),
            (Rows{{"c", recent}}));
  const CommandRun run = sb.Run({"findings", "--format", "csv"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Lines(run.out).size(), 2u) << run.out;
}

// Replay reads the log it is given and writes nothing under /opt/mailwarden, beside a
// running service.
TEST(ReplayE2ETest, WritesNothingOfTheServices) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  sb.WriteConfig(R"({"min_threshold": 4})");
  std::string log;
  for (int i = 0; i < 4; ++i) {
    log += "2026-12-15 03:21:0" + std::to_string(i) + " 1xdJ64-0006v1-0" + std::to_string(i) +
           " <= bob@example.com U=bob P=local S=527 T=\"Hello\" for a@example.org\n";
  }
  const auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(sb.OptDir())) {
      out.push_back(e.path().string() + " " +
                    std::to_string(e.is_regular_file() ? fs::file_size(e.path()) : 0));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  sb.AppendEximLog("");
  // The listing is taken once the start has written what it writes (the saved log
  // position, replaced through a temporary file beside it, and the actions' forgotten
  // progress): that is done before the service reports itself ready, and nothing is
  // written after it while no line arrives.
  DatagramSink notify(sb.RunDir() + "/notify");
  SandboxOptions options;
  options.notify_socket = "/run/notify";
  sb.Start(options);
  ASSERT_TRUE(notify.WaitFor("READY=1", 10s)) << sb.ServiceLog();
  const std::vector<std::string> before = listing();
  // The log to replay sits beside the followed one, so the service never reads it.
  std::ofstream(sb.VarLogDir() + "/exim_mainlog.1", std::ios::binary) << log;
  const CommandRun run = sb.Run({"replay", "/var/log/exim_mainlog.1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Lines(run.out)[0], "2026/12/15 03:21:03 High Sent Rate per Minute bob@example.com 4");
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace mw::testing
