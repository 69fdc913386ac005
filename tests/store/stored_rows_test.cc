/*
 * Checks that stored findings come back from the event database unchanged and that they turn into
 * well-formed JSON. The reader tests fill the database through the service's own writer or through
 * raw sqlite3 calls, and read it by row id through a separate StoredRows on the same path. That
 * covers reading while the writer is still open as well as rows the writer did not make. The JSON
 * tests build their rows in memory: one compares the exact text, the other parses the text back to
 * see what became of difficult bytes.
 */
#include "store/stored_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "report/finding_json.h"
#include "store/event_store.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

const Finding kScript{.kind = FindingKind::kLocalScript,
                      .time = "2026-12-15 03:21:00",
                      .reference_id = "1xdJ64-0006v1-0x",
                      .source = std::string(kSourceLocalDirectory),
                      .sender = "mwuser1@server.example.com",
                      .cwd = "/home/mwuser1/public_html",
                      .timeinterval = "10/m",
                      .remarks = "",
                      .transaction_log = "<= mwuser1@server.example.com U=mwuser1 P=local"};
// Leaves reference_id, cwd and transaction_log unset; the JSON test below expects them as empty
// strings, not as null.
const Finding kDirect{.kind = FindingKind::kDirectSmtp,
                      .time = "2026-12-15 03:22:00",
                      .source = "1001",
                      .sender = "mwuser2",
                      .authsender = "SourceIP:192.0.2.10:40000",
                      .timeinterval = "per attempt",
                      .remarks = "Direct SMTP abuse"};

TEST(StoredRowsTest, ReadsRowsAfterAnIdWhileTheWriterGoesOn) {
  testing::TempDir dir;
  testing::CapturedLog log;
  const std::string path = dir / "events.db";
  Result<std::unique_ptr<Reporter>> writer = InitDB(path, log.logger, RealFileSystem());
  ASSERT_TRUE(writer.ok()) << writer.error().text();
  // relay and auth differ from kScript in kind and source alone, so the comparisons below fail if
  // a row comes back with another row's kind.
  Finding relay = kScript;
  relay.kind = FindingKind::kLocalRelay;
  relay.source = std::string(kSourceLocalRelay);
  Finding auth = kScript;
  auth.kind = FindingKind::kAuthenticated;
  auth.source = std::string(kSourceAuthenticated);
  // Three saves into a new database give the ids 1, 2 and 3. auth is held back until the reader is
  // open.
  for (const Finding& f : {kScript, kDirect, relay}) {
    ASSERT_TRUE(writer.value()->Save(f).status.ok());
  }

  // The reader must come after InitDB: without the emailreports table Open fails, as the next test
  // shows.
  Result<std::unique_ptr<StoredRows>> reader = StoredRows::Open(path);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  StoredRows& rows = *reader.value();
  EXPECT_EQ(rows.LastId().value(), 3);
  Result<std::vector<StoredFinding>> all = rows.RowsAfter(0, 10);
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(all.value(), (std::vector<StoredFinding>{{.id = 1, .finding = kScript},
                                                     {.id = 2, .finding = kDirect},
                                                     {.id = 3, .finding = relay}}));
  // Rows stored after the reader opened are seen, and the limit holds.
  ASSERT_TRUE(writer.value()->Save(auth).status.ok());
  // The ids after 2 are now 3 and 4. A limit of 1 must give 3, which shows that the start id is
  // excluded and the lowest id comes first.
  Result<std::vector<StoredFinding>> later = rows.RowsAfter(2, 1);
  ASSERT_TRUE(later.ok());
  ASSERT_EQ(later.value().size(), 1u);
  EXPECT_EQ(later.value()[0].id, 3);
  later = rows.RowsAfter(3, 10);
  ASSERT_EQ(later.value().size(), 1u);
  EXPECT_EQ(later.value()[0].finding, auth);
  // Asking after the last id is a success with no rows, not an error.
  EXPECT_TRUE(rows.RowsAfter(4, 10).value().empty());

  // NULLs read as empty text; the action column as written. A row another program wrote
  // (no kind, a source no detector uses) is of kind "other".
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The INSERT leaves the columns it doesn't name at their defaults and becomes row 5, read below
  // at index 4.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE emailreports SET action = 'held 12 messages' WHERE id = 1;"
                         "INSERT INTO emailreports (time, source, sender) VALUES (NULL, '7', 'x')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  all = rows.RowsAfter(0, 10);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value().size(), 5u);
  EXPECT_EQ(all.value()[0].action, "held 12 messages");
  EXPECT_EQ(all.value()[4].finding,
            (Finding{.kind = FindingKind::kOther, .source = "7", .sender = "x"}));
}

TEST(StoredRowsTest, OpenFailsForAMissingDatabaseAndReadsWaitForTheTable) {
  testing::TempDir dir;
  EXPECT_FALSE(StoredRows::Open(dir / "missing.db").ok());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "e.db").c_str(), &db), SQLITE_OK);
  // Any table will do: it makes the file a real database, so the failure comes from the missing
  // emailreports table and not from opening the file.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr), SQLITE_OK);
  Result<std::unique_ptr<StoredRows>> reader = StoredRows::Open(dir / "e.db");
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().text(), "open " + (dir / "e.db") + ": no such table: emailreports");
  sqlite3_close(db);
}

TEST(FindingJsonTest, EveryColumnWithIdHostAndKind) {
  StoredFinding row{.id = 42, .finding = kDirect, .action = "command exit 0"};
  // Comparing the whole text also fixes the order of the keys. Unset account and uid give null,
  // while empty text columns give "".
  EXPECT_EQ(JsonText(FindingJson(row, "web1.example.com")),
            R"({"id":42,"host":"web1.example.com","kind":"direct_smtp",)"
            R"("time":"2026-12-15 03:22:00","reference_id":"","source":"1001",)"
            R"("sender":"mwuser2","cwd":"","authsender":"SourceIP:192.0.2.10:40000",)"
            R"("timeinterval":"per attempt","remarks":"Direct SMTP abuse",)"
            R"("transaction_log":"","action":"command exit 0","account":null,"uid":null})");
  // An action that was never set must be null, so that it can be told from an empty one.
  row.action.reset();
  EXPECT_EQ(FindingJson(row, "h")["action"], nullptr);
  row.finding.account = "mwuser2";
  row.finding.uid = 1001;
  EXPECT_EQ(FindingJson(row, "h")["account"], "mwuser2");
  EXPECT_EQ(FindingJson(row, "h")["uid"], 1001);
}

TEST(FindingJsonTest, HostileBytesStayInsideTheirStrings) {
  // Quotes, backslashes, control bytes, valid UTF-8, and bytes that are not UTF-8 at all:
  // a lone continuation byte, 0xFF, a cut sequence at the end, an overlong form.
  StoredFinding row{.id = 1, .finding = kScript};
  row.finding.remarks = std::string("a\"b\\c\n\t\x01 \xC3\xBC \x80 \xFF \xC0\x80 end\xE2\x82");
  // The length is given because a plain C string would end at the NUL: 3 + 1 + 4 = 8 bytes.
  row.finding.sender = std::string("nul\0byte", 8);
  const std::string text = JsonText(FindingJson(row, "h"));
  nlohmann::json back = nlohmann::json::parse(text);  // valid JSON, valid UTF-8
  // EF BF BD is U+FFFD, the replacement character. The lone 0x80 and the 0xFF give one each, the
  // overlong C0 80 gives two, and the cut E2 82 at the end gives one for both bytes.
  EXPECT_EQ(back["remarks"].get<std::string>(),
            "a\"b\\c\n\t\x01 \xC3\xBC \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD "
            "end\xEF\xBF\xBD");
  EXPECT_EQ(back["sender"], std::string("nul\0byte", 8));
  EXPECT_EQ(back["cwd"], kScript.cwd);
  EXPECT_NE(text.find(R"("remarks":"a\"b\\c\n\t\u0001 )"), std::string::npos) << text;
}

}  // namespace
}  // namespace mw
