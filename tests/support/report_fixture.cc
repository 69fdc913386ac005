/*
 * Builds the event database that the report tests read, saving ten fixed rows through InitDB and
 * Save. Row times are counted back from the `now` passed in, so the rows keep their place relative
 * to a report made for the same moment. The counts in the header follow from the rows: nine lie
 * within 7 days, and their six pairs of hour and class give the six bars, so a changed row may
 * need changed constants there.
 */
#include "support/report_fixture.h"

#include <gtest/gtest.h>

#include "store/event_store.h"
#include "support/capture_log.h"

namespace mw::testing {

void WriteReportFixture(const std::string& path, WallTime now) {
  CapturedLog log;
  Result<std::unique_ptr<Reporter>> db = InitDB(path, log.logger, RealFileSystem());
  // ASSERT_TRUE only returns from the function it stands in: here that ends the fixture, while in
  // `save` below it leaves just the lambda and the next rows are still tried. The caller runs on
  // in both cases.
  ASSERT_TRUE(db.ok()) << db.error().text();
  auto at = [&](int hours_back) { return FormatEximStamp(now - std::chrono::hours(hours_back)); };
  auto save = [&](Finding f) {
    SaveOutcome out = db.value()->Save(f);
    ASSERT_TRUE(out.status.ok()) << out.status.error().text();
  };
  // The stamp inside this text is fixed and does not follow `now`; the row's time comes from `at`.
  const std::string auth_line =
      "2026-12-15 03:21:00 1xdJ64-0006v1-0a <= bob@example.com H=(x) [192.0.2.9] P=esmtpa "
      "A=dovecot_login:bob@example.com S=700 T=\"Hi\" for a@example.org";
  // Hour -1: two authenticated findings and one local script; hour -5: one of each of
  // authenticated and relay; hour -30: one local script; hour -2: three direct-SMTP.
  for (int hours_back : {1, 1, 5}) {
    save(Finding{.kind = FindingKind::kAuthenticated,
                 .time = at(hours_back),
                 .reference_id = "1xdJ64-0006v1-0a",
                 .source = "Authenticated User",
                 .sender = "bob@example.com",
                 .authsender = "dovecot_login:bob@example.com",
                 .timeinterval = "10/m",
                 .transaction_log = auth_line});
  }
  for (int hours_back : {1, 30}) {
    save(Finding{.kind = FindingKind::kLocalScript,
                 .time = at(hours_back),
                 .reference_id = "1xdJ64-0006v1-0b",
                 .source = " Local Directory",
                 .sender = "acct@server.example",
                 .cwd = "/home/acct/public_html",
                 .timeinterval = "50/h"});
  }
  // One row carries all three hostile texts, in sender, login and remarks, so a report listing it
  // has to escape three columns.
  save(Finding{.kind = FindingKind::kLocalRelay,
               .time = at(5),
               .reference_id = "1xdJ64-0006v1-0c",
               .source = "Local relay",
               .sender = kHostileSender,
               .cwd = "",
               .authsender = kHostileLogin,
               .timeinterval = "25/h",
               .remarks = std::string("SujectSpam-CapsLock :  T=>") + kHostileSubject});
  for (int port : {40512, 40513}) {
    save(Finding{.kind = FindingKind::kDirectSmtp,
                 .time = at(2),
                 .source = "1001",
                 .sender = "mwuser1",
                 .cwd = "/home/mwuser1/public_html",
                 .authsender = "SourceIP:192.0.2.1:" + std::to_string(port),
                 .timeinterval = "per attempt",
                 .remarks = "Direct SMTP abuse"});
  }
  save(Finding{.kind = FindingKind::kDirectSmtp,
               .time = at(2),
               .source = "1002",
               .sender = "mwuser2",
               .authsender = "SourceIP:192.0.2.1:40600",
               .timeinterval = "per attempt",
               .remarks = "Direct SMTP abuse"});
  // Outside the last 7 days.
  save(Finding{.kind = FindingKind::kLocalRelay,
               .time = at(8 * 24),
               .reference_id = "1xdJ64-0006v1-0d",
               .source = "Local relay",
               .sender = "old@example.com",
               .timeinterval = "50/h"});
}

}  // namespace mw::testing
