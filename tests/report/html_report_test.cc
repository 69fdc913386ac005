// The report's data and its HTML: grouped counts from a fixture database, every stored
// text escaped, the time chart's bars, and the range.
#include "report/html_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "store/event_store.h"
#include "store/finding_query.h"
#include "store/report_data.h"
#include "support/capture_log.h"
#include "support/report_fixture.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

using testing::TempDir;

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(ReportDataTest, GroupsTheRowsOfTheRange) {
  TempDir dir("mw-report");
  // Taken once and used for both the fixture's rows and the range, so the two cannot drift apart
  // while the test runs.
  const WallTime now = std::chrono::system_clock::now();
  testing::WriteReportFixture(dir / "events.db", now);
  // A fatal assertion inside the helper only leaves the helper, so the test has to stop itself
  // here.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  Result<ReportData> d = ReadReportData(
      dir / "events.db", ReportQuery{.since = FormatEximStamp(now - std::chrono::hours(24 * 7))});
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d.value().total, testing::kFixtureRowsIn7Days);
  int64_t in_hours = 0;
  // Adding the groups up again must give the total, which shows that grouping by hour and class
  // neither drops a row nor counts one twice.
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
  // A process without a known directory keeps a row of its own with an empty cwd and is not left
  // out of the table.
  EXPECT_EQ(d.value().directProcesses[1].cwd, "");  // not named

  ASSERT_EQ(d.value().latest.size(), static_cast<size_t>(testing::kFixtureRowsIn7Days));
  // Newest first. The stamps are year-first text of fixed width, so comparing them as strings
  // compares the times; equal times are allowed.
  EXPECT_GE(d.value().latest.front().time, d.value().latest.back().time);

  // The old row counts once the range reaches back to it.
  Result<ReportData> all = ReadReportData(
      dir / "events.db", ReportQuery{.since = FormatEximStamp(now - std::chrono::hours(24 * 9))});
  ASSERT_TRUE(all.ok());
  // One fixture row lies between seven and nine days back, so the wider range counts exactly one
  // more.
  EXPECT_EQ(all.value().total, testing::kFixtureRowsIn7Days + 1);
}

// Every row names its account in the typed column: the report's table of accounts and
// `findings --account` read it, whatever kind the row is, and never another column's text.
TEST(ReportDataTest, AccountsTableAndFindingsOfOneAccount) {
  TempDir dir("mw-report-accounts");
  const std::string path = dir / "events.db";
  const WallTime now = std::chrono::system_clock::now();
  {
    testing::CapturedLog log;
    Result<std::unique_ptr<Reporter>> db = InitDB(path, log.logger, RealFileSystem());
    ASSERT_TRUE(db.ok()) << db.error().text();
    // All four rows share this time, so the order of the rows checked further down cannot come
    // from their times.
    const std::string t = FormatEximStamp(now - std::chrono::minutes(5));
    // The senders are chosen to mislead: the first row's sender is custb but its account is custa,
    // and the third only has "custa" inside an address and names no account. Grouping by account
    // gives custa two rows and custb one; grouping by sender would give other counts.
    for (const Finding& f : {
             Finding{.kind = FindingKind::kLocalScript,
            .time = t,
            .sender = "custb",
            .account = "custa"},
             Finding{
                 .kind = FindingKind::kAccount, .time = t, .sender = "custa", .account = "custa"},
             Finding{.kind = FindingKind::kAuthenticated, .time = t, .sender = "x@custa.example"},
             Finding{.kind = FindingKind::kDirectSmtp,
             .time = t,
             .sender = "custb",
             .account = "custb",
             .uid = 1002},
         }) {
      ASSERT_TRUE(db.value()->Save(f).status.ok());
    }
  }
  Result<ReportData> d =
      ReadReportData(path, ReportQuery{.since = FormatEximStamp(now - std::chrono::hours(1))});
  ASSERT_TRUE(d.ok()) << d.error().text();
  ASSERT_EQ(d.value().accounts.size(), 2u);
  EXPECT_EQ(d.value().accounts[0].account, "custa");
  EXPECT_EQ(d.value().accounts[0].findings, 2);
  // Of custa's two findings only the one of kind kAccount counts here; custb has none of that
  // kind, hence its 0.
  EXPECT_EQ(d.value().accounts[0].accountFindings, 1);
  const std::string& classes = d.value().accounts[0].classes;  // in no set order
  EXPECT_TRUE(classes == "local_script,account" || classes == "account,local_script") << classes;
  EXPECT_EQ(d.value().accounts[1].account, "custb");
  EXPECT_EQ(d.value().accounts[1].accountFindings, 0);
  const std::string html = RenderHtmlReport(d.value(), HtmlReportInfo{});
  EXPECT_EQ(Count(html, "<table id=\"accounts\">"), 1);
  EXPECT_EQ(
      Count(html, "<tr><td class=\"t\">custa</td><td class=\"n\">2</td><td class=\"n\">1</td>"), 1);

  Result<StoredFindings> a = ReadFindings(path, FindingFilter{.account = "custa"});
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_EQ(a.value().rows.size(), 2u);
  EXPECT_EQ(a.value().rows[0].kind, FindingKind::kLocalScript);
  EXPECT_EQ(a.value().rows[1].kind, FindingKind::kAccount);
  // "cust" begins both account names, so an empty result shows that the filter compares the whole
  // name. Finding no match is still a success, not an error.
  Result<StoredFindings> b = ReadFindings(path, FindingFilter{.account = "cust"});
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b.value().rows.empty());
}

TEST(ReportDataTest, MissingOrForeignFileIsAnErrorAndNothingIsCreated) {
  TempDir dir("mw-report");
  EXPECT_FALSE(ReadReportData(dir / "none.db", ReportQuery{}).ok());
  // SQLite creates a missing file by default when it opens one for writing, so the absence of the
  // file is checked as well as the error.
  EXPECT_NE(::access((dir / "none.db").c_str(), F_OK), 0);
  FILE* f = std::fopen((dir / "junk.db").c_str(), "w");
  std::fputs("not a database, just text that is long enough to be read as a header....", f);
  // Closing flushes the text to disk. Without that the reader could meet an empty file, which
  // SQLite takes for a valid empty database.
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
  // The report has no script element of its own either, so a single hit would have come from
  // stored text.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("&quot;&gt;&lt;img src=x onerror=alert(1)&gt;@evil.example"),
            std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;document.title=&#39;pwned&#39;&lt;/script&gt;"),
            std::string::npos);
  EXPECT_NE(html.find("/tmp/&lt;db&gt;"), std::string::npos);
  // The login's override is shown, not obeyed; the long login is cut, whole in its tooltip.
  EXPECT_EQ(html.find("\xe2\x80\xae"), std::string::npos);
  std::string login = testing::kHostileLogin;
  login.replace(login.find("\xe2\x80\xae"), 3, "\\u202e");
  // An attribute cannot hold markup, so the tooltip has the bare escape, while the cell text wraps
  // the same escape in a span.
  EXPECT_EQ(Count(html, "<span class=\"cut\" title=\"" + login +
                            "\">dovecot_login:<span class=\"esc\">\\u202e</span>gpj.exe@evil"),
            1);

  // The fixture's constant counts pairs of hour and class, so two classes in the same hour make
  // two bars.
  EXPECT_EQ(Count(html, "<rect class=\"bar\""), testing::kFixtureBars);
  EXPECT_EQ(Count(html, "<rect class=\"hbar\""), 5);              // five distinct senders
  // 7 × 24 = 168 hours, plus one because the first and the last hour are both charted.
  EXPECT_NE(html.find("data-slots=\"169\""), std::string::npos);  // 7 days of hours, both ends
  // Nothing is fetched: no URL but the SVG namespace, and the policy forbids it anyway.
  EXPECT_NE(html.find(std::string("content=\"") + std::string(kReportContentSecurityPolicy)),
            std::string::npos);
  // Each namespace declaration contains "//" once, so equal counts mean that no other URL is on
  // the page.
  EXPECT_EQ(Count(html, "//"), Count(html, "xmlns=\"http://www.w3.org/2000/svg\""))
      << "a reference to another host";
  // (The escaped sender holds the text "src=x"; no attribute fetches anything.)
  EXPECT_EQ(Count(html, "src=\""), 0);
  // The quote is part of the needle, so only a real attribute matches; the src=x in the escaped
  // sender has none.
  EXPECT_EQ(Count(html, "href=\""), 0);
}

TEST(HtmlReportTest, LongRangesAreChartedByDay) {
  // The data is built by hand, without a database. The count is still keyed by the hour,
  // "2026-01-10 05", so drawing it by day is left to the renderer.
  const ReportData d{.total = 1, .hours = {HourCount{"2026-01-10 05", "local_relay", 1}}};
  const std::string html = RenderHtmlReport(
      d, HtmlReportInfo{.since = "2026-01-01 00:00:00", .generated = "2026-03-01 00:00:00"});
  // 31 days of January, 28 of February and March 1 itself make 60 slots; by the hour there would
  // be 59 × 24 + 1 = 1417.
  EXPECT_NE(html.find("data-slots=\"60\""), std::string::npos);  // Jan 1 to Mar 1
  EXPECT_EQ(Count(html, "<rect class=\"bar\""), 1);
  EXPECT_NE(html.find("Findings per day"), std::string::npos);
}

// Stored text in a cell: controls, bidirectional overrides and bytes that are not UTF-8
// visible as escapes; a long text cut with the whole in the tooltip.
TEST(HtmlReportTest, CellText) {
  const std::string e = "<span class=\"esc\">";
  const struct {
    std::string text;
    size_t max;
    std::string html;
  } cases[] = {
      {"bob@example.com", 200, "bob@example.com"},
      {"<b>&'\"", 200, "&lt;b&gt;&amp;&#39;&quot;"},
      {"invoice\xe2\x80\xae"
       "fdp.exe",
       200, "invoice" + e + "\\u202e</span>fdp.exe"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9\xe2\x80\xaa\xe2\x80\x8e\xd8\x9c", 200,
       e + "\\u2066</span>" + e + "\\u2067</span>" + e + "\\u2068</span>" + e + "\\u2069</span>" +
           e + "\\u202a</span>" + e + "\\u200e</span>" + e + "\\u061c</span>"},
      {"a\x1b[31mb\nc\x7f\xc2\x9b", 200,
       "a" + e + "\\x1b</span>[31mb" + e + "\\x0a</span>c" + e + "\\x7f</span>" + e +
           "\\u009b</span>"},
      {"bad \xff\xc3(", 200, "bad " + e + "\\xff</span>" + e + "\\xc3</span>("},
      {"Gr\xc3\xbc\xc3\x9f"
       "e \xf0\x9f\x93\xa7",
       200,
       "Gr\xc3\xbc\xc3\x9f"
       "e \xf0\x9f\x93\xa7"},
      // Cut by characters, never inside a UTF-8 sequence or an escape.
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "<span class=\"cut\" title=\"abcdefg\">abcdef\xe2\x80\xa6</span>"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2,
       "<span class=\"cut\" "
       "title=\"\xc3\xa9\xc3\xa9\xc3\xa9\">\xc3\xa9\xc3\xa9\xe2\x80\xa6</span>"},
      {"ab\x1b"
       "cd",
       5, "<span class=\"cut\" title=\"ab\\x1bcd\">ab\xe2\x80\xa6</span>"},
      {"<\xe2\x80\xae>\"xyz", 8,
       "<span class=\"cut\" title=\"&lt;\\u202e&gt;&quot;xyz\">&lt;" + e +
           "\\u202e</span>&gt;\xe2\x80\xa6</span>"},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlCellText(c.text, c.max), c.html) << c.text;
}

// Every stored text goes through the cell rules, in each table and chart; the page holds
// no raw control or override byte whatever the rows hold.
TEST(HtmlReportTest, HostileRowsShowEscapedAndCut) {
  const std::string rlo = "\xe2\x80\xae";
  // Pure ASCII, so bytes and characters are the same here and the expected cut can be made with
  // substr.
  const std::string long_dir = "/home/acct/" + std::string(30000, 'd') + "/x.php";
  const std::string esc_dir = "/home/acct/\x1b[2J" + rlo + "php.jpg";
  // Filled in by hand, so each table gets hostile text without depending on what a database would
  // store or how the rows are grouped.
  ReportData d{.total = 3};
  d.topSenders = {
      TopEntry{"evil" + rlo + "moc.example", "authenticated", 3, "2026-12-15 03:21:00"}};
  d.topDirectories = {TopEntry{long_dir, "local_script", 2, "2026-12-15 03:21:00"}};
  d.directAccounts = {DirectSmtpAccount{"acct\x07", "1001", 1, 1, "2026-12-15 03:21:00"}};
  d.directProcesses = {DirectSmtpProcess{"acct", esc_dir, 1, "2026-12-15 03:21:00"}};
  d.latest = {LatestRow{.id = 1,
                        .time = "2026-12-15 03:21:00",
                        .reference_id = "1xdJ64-0006v1-0a",
                        .source = " Local Directory",
                        .sender = "a@b.example",
                        .cwd = long_dir,
                        .authsender = "",
                        .timeinterval = "10/m",
                        .remarks = "Spam T=>" + rlo + "\r\n",
                        .cls = "local_script"}};
  const std::string html = RenderHtmlReport(
      d, HtmlReportInfo{.since = "2026-12-15 00:00:00", .generated = "2026-12-15 04:00:00"});

  EXPECT_EQ(html.find(rlo), std::string::npos);
  for (char c : html) {
    // Where char is signed, the bytes of UTF-8 text such as the ellipsis are negative and would
    // fail the comparison with 0x20; the cast prevents that.
    const auto b = static_cast<unsigned char>(c);
    ASSERT_TRUE(b >= 0x20 || b == '\n') << "raw control byte " << static_cast<int>(b);
  }
  EXPECT_NE(html.find("evil<span class=\"esc\">\\u202e</span>moc.example"), std::string::npos);
  // The chart label is SVG text, where an HTML span does not belong, so the escape stands there
  // bare.
  EXPECT_NE(html.find(">evil\\u202emoc.example</text>"), std::string::npos);  // chart label
  EXPECT_NE(html.find("acct<span class=\"esc\">\\x07</span>"), std::string::npos);
  EXPECT_NE(html.find("/home/acct/<span class=\"esc\">\\x1b</span>[2J<span "
                      "class=\"esc\">\\u202e</span>php.jpg"),
            std::string::npos);
  // Carriage return and line feed are escaped one by one, so a line break in a remark becomes
  // visible text and cannot break the row.
  EXPECT_NE(html.find("T=&gt;<span class=\"esc\">\\u202e</span><span class=\"esc\">\\x0d</span>"
                      "<span class=\"esc\">\\x0a</span>"),
            std::string::npos);
  // The 30,000-byte directory: cut in both tables, whole in both tooltips, and nowhere
  // shown whole otherwise.
  const std::string cut = "<span class=\"cut\" title=\"" + long_dir + "\">" +
                          long_dir.substr(0, kCellChars) + "\xe2\x80\xa6</span>";
  EXPECT_EQ(Count(html, cut), 2);
  // The two tooltips matched above already account for both hits, so the chart label for this
  // directory cannot contain it whole.
  EXPECT_EQ(Count(html, long_dir), 2);
}

}  // namespace
}  // namespace mw
