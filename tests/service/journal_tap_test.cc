// What the journal receives: the service-log records as written (outside text escaped,
// the service's own layout kept) and a finding's fields, escaped alike, while the finding
// handed on to the store keeps its bytes.
#include "service/journal_tap.h"

#include <gtest/gtest.h>

#include <map>

#include "support/capture_log.h"
#include "support/fake_clock.h"
#include "support/recording_sink.h"

namespace mw {
namespace {

class RecordingJournal final : public Journal {
 public:
  void Send(const JournalFields& fields) override {
    entries.emplace_back(fields.begin(), fields.end());
  }
  std::vector<std::map<std::string, std::string>> entries;
};

// Each entry's PRIORITY is the record's severity, whatever its text says: a warning that
// reads like routine, routine that reads like an error, and a pair written together.
TEST(JournalMirrorTest, RecordsAsWrittenAtTheirSeverity) {
  RecordingJournal journal;
  JournalMirror mirror(journal);
  testing::CapturedLog log;
  log.logger.SetObserver(&mirror);
  log.logger.Printf(Severity::kWarning, "High Sent Rate per Minute {} {}\n",
                    "/home/a/\x1b[31m\n\xe2\x80\xae", 10);
  log.logger.Printf(Severity::kWarning,
                    "Alert delivery failed: {} {}: {}; next attempt in {} s ({} alerts waiting)",
                    "command", "/opt/notify", "exit 75: queue unavailable", 2, 1);
  log.logger.Print("Error saving report: is a quoted subject, not an error");
  log.logger.PrintTogether(
      Severity::kWarning,
      Logger::Format("\n[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   {} (UID : {})\n",
                     "evil\x07", 1001),
      LogMessage::Escape("[ZorizedEdu] Direct SMTP process of evil\x07"));
  log.logger.Println(Severity::kError, "Error opening file:", "open x: permission denied");
  log.logger.Print(Severity::kNotice, "Configuration reloaded (SIGHUP): nothing changed");
  log.logger.Print("Report saved successfully.");
  log.logger.SetObserver(nullptr);
  log.logger.Print(Severity::kError, "after the observer went");

  const std::pair<std::string, std::string> want[] = {
      {"High Sent Rate per Minute /home/a/\\x1b[31m\\x0a\\u202e 10", "4"},
      {"Alert delivery failed: command /opt/notify: exit 75: queue unavailable; next attempt in "
       "2 s (1 alerts waiting)",
       "4"},
      {"Error saving report: is a quoted subject, not an error", "6"},
      {"\n[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   evil\\x07 (UID : 1001)", "4"},
      {"[ZorizedEdu] Direct SMTP process of evil\\x07", "4"},
      {"Error opening file: open x: permission denied", "3"},
      {"Configuration reloaded (SIGHUP): nothing changed", "5"},
      {"Report saved successfully.", "6"},
  };
  ASSERT_EQ(journal.entries.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(journal.entries[i]["MESSAGE"], want[i].first) << i;
    EXPECT_EQ(journal.entries[i]["PRIORITY"], want[i].second) << i;
    EXPECT_EQ(journal.entries[i]["SYSLOG_IDENTIFIER"], "mailwarden") << i;
    EXPECT_EQ(journal.entries[i].size(), 3u) << i;
  }
  // The file got the same text, with the final line feed, and no severity.
  ASSERT_EQ(log.Messages().size(), 9u);
  EXPECT_EQ(log.Messages()[0], "High Sent Rate per Minute /home/a/\\x1b[31m\\x0a\\u202e 10\n");
  EXPECT_EQ(log.Messages()[1],
            "Alert delivery failed: command /opt/notify: exit 75: queue unavailable; next attempt "
            "in 2 s (1 alerts waiting)\n");
}

TEST(FindingTapTest, JournalFieldsEscapedAndTheStoredFindingKeepsItsBytes) {
  const Finding hostile{
      .kind = FindingKind::kLocalScript,
      .time = "2026-12-15 03:21:00",
      .reference_id = "1xdJ64-0006v1-0a",
      .source = " Local Directory",
      .sender = "acct@server.example",
      .cwd = "/home/acct/\x1b]0;owned\x07/\xe2\x80\xaegpj.exe",
      .authsender = "a\rb",
      .timeinterval = "10/m",
      .remarks = "Spam T=>\"Gr\xc3\xbc\xc3\x9f\x65 \xf0\x9f\x93\xa7\xc2\x9b\xff\"",
      .transaction_log = "line"};
  RecordingJournal journal;
  testing::RecordingSink store;
  testing::FakeClock clock;
  FindingTap tap(store, &journal, clock);
  tap.SaveDB(hostile);

  ASSERT_EQ(store.findings().size(), 1u);
  EXPECT_EQ(store.findings()[0], hostile);
  ASSERT_EQ(journal.entries.size(), 1u);
  std::map<std::string, std::string>& e = journal.entries[0];
  EXPECT_EQ(e["MESSAGE"], "finding: acct@server.example 10/m (Local Directory)");
  EXPECT_EQ(e["MAILWARDEN_SOURCE"], " Local Directory");
  EXPECT_EQ(e["MAILWARDEN_CWD"], "/home/acct/\\x1b]0;owned\\x07/\\u202egpj.exe");
  EXPECT_EQ(e["MAILWARDEN_AUTHSENDER"], "a\\x0db");
  EXPECT_EQ(e["MAILWARDEN_REMARKS"],
            "Spam T=>\"Gr\xc3\xbc\xc3\x9f\x65 \xf0\x9f\x93\xa7\\u009b\\xff\"");
  EXPECT_EQ(e["MAILWARDEN_EXIM_ID"], "1xdJ64-0006v1-0a");
  EXPECT_EQ(e["MAILWARDEN_TIME"], "2026-12-15 03:21:00");

  // A finding handed over as a temporary (as the rules hand theirs) is taken whole, its
  // message IDs included, and still told to the journal and the metrics.
  ServiceMetrics metrics;
  tap.SetMetrics(&metrics);
  Finding forged = hostile;
  forged.sender = "x\nMESSAGE_ID=forged";
  forged.messages = {"1xdJ64-0006v1-0b", "1xdJ64-0006v1-0c"};
  tap.SaveDB(Finding(forged));
  ASSERT_EQ(store.findings().size(), 2u);
  EXPECT_EQ(store.findings()[1], forged);
  const std::vector<LabeledCounter::Series> counted = metrics.findings.Snapshot();
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].values, (std::vector<std::string>{"local_script", "10/m"}));
  EXPECT_EQ(counted[0].value, 1u);
  ASSERT_EQ(journal.entries.size(), 2u);
  EXPECT_EQ(journal.entries[1]["MESSAGE"],
            "finding: x\\x0aMESSAGE_ID=forged 10/m (Local Directory)");
  EXPECT_EQ(journal.entries[1]["MESSAGE_ID"], std::string(kFindingMessageId));
}

}  // namespace
}  // namespace mw
