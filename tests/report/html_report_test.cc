// The report's data and its HTML: grouped counts from a fixture database, every stored
// text escaped, the time chart's bars, and the range.
#include "report/html_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "report/report_data.h"
#include "support/report_fixture.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

using testing::TempDir;

int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(ReportDataTest, GroupsTheRowsOfTheRange) {
  TempDir dir("mw-report");
  const WallTime now = std::chrono::system_clock::now();
  testing::WriteReportFixture(dir / "events.db", now);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  Result<ReportData> d = ReadReportData(
      dir / "events.db", ReportQuery{.since = FormatEximStamp(now - std::chrono::hours(24 * 7))});
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d.value().total, testing::kFixtureRowsIn7Days);
  int64_t in_hours = 0;
  for (const HourCount& h : d.value().hours) in_hours += h.count;
  EXPECT_EQ(in_hours, testing::kFixtureRowsIn7Days);
  EXPECT_EQ(static_cast<int>(d.value().hours.size()), testing::kFixtureBars);

  ASSERT_FALSE(d.value().topSenders.empty());
  EXPECT_EQ(d.value().topSenders[0].key, "bob@example.com");
  EXPECT_EQ(d.value().topSenders[0].count, 3);
  EXPECT_EQ(d.value().topSenders[0].detail, "authenticated");
  ASSERT_EQ(d.value().topDirectories.size(), 2u);  // the script's and the process's
  EXPECT_EQ(d.value().topDirectories[0].key, "/home/acct/public_html");

  ASSERT_EQ(d.value().directAccounts.size(), 2u);
  EXPECT_EQ(d.value().directAccounts[0].account, "mwuser1");
  EXPECT_EQ(d.value().directAccounts[0].uid, "1001");
  EXPECT_EQ(d.value().directAccounts[0].attempts, 2);
  EXPECT_EQ(d.value().directAccounts[0].sourceAddresses, 2);
  ASSERT_EQ(d.value().directProcesses.size(), 2u);
  EXPECT_EQ(d.value().directProcesses[0].cwd, "/home/mwuser1/public_html");
  EXPECT_EQ(d.value().directProcesses[1].cwd, "");  // not named

  ASSERT_EQ(d.value().latest.size(), static_cast<size_t>(testing::kFixtureRowsIn7Days));
  EXPECT_GE(d.value().latest.front().time, d.value().latest.back().time);

  // The old row counts once the range reaches back to it.
  Result<ReportData> all = ReadReportData(
      dir / "events.db", ReportQuery{.since = FormatEximStamp(now - std::chrono::hours(24 * 9))});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value().total, testing::kFixtureRowsIn7Days + 1);
}

TEST(ReportDataTest, MissingOrForeignFileIsAnErrorAndNothingIsCreated) {
  TempDir dir("mw-report");
  EXPECT_FALSE(ReadReportData(dir / "none.db", ReportQuery{}).ok());
  EXPECT_NE(::access((dir / "none.db").c_str(), F_OK), 0);
  FILE* f = std::fopen((dir / "junk.db").c_str(), "w");
  std::fputs("not a database, just text that is long enough to be read as a header....", f);
  std::fclose(f);
  Result<ReportData> junk = ReadReportData(dir / "junk.db", ReportQuery{});
  ASSERT_FALSE(junk.ok());
  EXPECT_NE(junk.error().text().find("not a database"), std::string::npos) << junk.error().text();
}

TEST(HtmlReportTest, StoredTextIsEscapedAndTheChartHasOneBarPerHourAndClass) {
  TempDir dir("mw-report");
  const WallTime now = std::chrono::system_clock::now();
  testing::WriteReportFixture(dir / "events.db", now);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string since = FormatEximStamp(now - std::chrono::hours(24 * 7));
  Result<ReportData> d = ReadReportData(dir / "events.db", ReportQuery{.since = since});
  ASSERT_TRUE(d.ok());
  const std::string html = RenderHtmlReport(
      d.value(),
      HtmlReportInfo{.since = since, .generated = FormatEximStamp(now), .database = "/tmp/<db>"});

  // No markup from a stored text survives: only the escaped form is there.
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("&quot;&gt;&lt;img src=x onerror=alert(1)&gt;@evil.example"),
            std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;document.title=&#39;pwned&#39;&lt;/script&gt;"),
            std::string::npos);
  EXPECT_NE(html.find("/tmp/&lt;db&gt;"), std::string::npos);

  EXPECT_EQ(Count(html, "<rect class=\"bar\""), testing::kFixtureBars);
  EXPECT_EQ(Count(html, "<rect class=\"hbar\""), 5);              // five distinct senders
  EXPECT_NE(html.find("data-slots=\"169\""), std::string::npos);  // 7 days of hours, both ends
  // Nothing is fetched: no URL but the SVG namespace, and the policy forbids it anyway.
  EXPECT_NE(html.find(std::string("content=\"") + std::string(kReportContentSecurityPolicy)),
            std::string::npos);
  EXPECT_EQ(Count(html, "//"), Count(html, "xmlns=\"http://www.w3.org/2000/svg\""))
      << "a reference to another host";
  // (The escaped sender holds the text "src=x"; no attribute fetches anything.)
  EXPECT_EQ(Count(html, "src=\""), 0);
  EXPECT_EQ(Count(html, "href=\""), 0);
}

TEST(HtmlReportTest, LongRangesAreChartedByDay) {
  const ReportData d{.total = 1, .hours = {HourCount{"2026-01-10 05", "local_relay", 1}}};
  const std::string html = RenderHtmlReport(
      d, HtmlReportInfo{.since = "2026-01-01 00:00:00", .generated = "2026-03-01 00:00:00"});
  EXPECT_NE(html.find("data-slots=\"60\""), std::string::npos);  // Jan 1 to Mar 1
  EXPECT_EQ(Count(html, "<rect class=\"bar\""), 1);
  EXPECT_NE(html.find("Findings per day"), std::string::npos);
}

}  // namespace
}  // namespace mw
