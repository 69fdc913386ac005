/*
 * Turns a time limit and a database path into an HTML report on disk. RunReport goes through
 * cutoff, database read, rendering and file replacement in that order, and the first failure ends
 * it with an error text, so the target file is not touched before the page is complete. Status 2
 * marks a bad time limit, 1 a failed read or write. The same `now` serves the cutoff and the
 * report's generation stamp.
 */
#include "service/report_command.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include "platform/files.h"
#include "report/html_report.h"
#include "report/report_data.h"

namespace mw {

Result<std::string> SinceCutoff(std::string_view since, WallTime now) {
  const Error usage(
      "--since wants a span (30m, 12h, 7d, 2w) or a date (YYYY-MM-DD[ HH:MM[:SS]]), not \"" +
      std::string(since) + "\"");
  // Any dash sends the text to the date branch, so "-5d" fails there on its shape, as do texts
  // shorter than two characters.
  if (since.size() >= 2 && since.find('-') == std::string_view::npos) {
    int64_t n = 0;
    const char* end = since.data() + since.size() - 1;
    const auto [p, ec] = std::from_chars(since.data(), end, n);
    // The digits must reach right up to the unit letter: "1.5h" stops at the point and is refused,
    // as is a number too large for int64_t.
    if (ec != std::errc() || p != end || n < 0) return usage;
    int64_t unit = 0;
    switch (since.back()) {
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      case 'w':
        unit = 7 * 86400;
        break;
      default:
        return usage;
    }
    // Dividing the limit, rather than multiplying n, keeps the test itself from overflowing and
    // bounds n * unit below. For days the limit is 36600: "36600d" passes, "36601d" does not.
    if (n > int64_t{100} * 366 * 86400 / unit) return usage;  // more than a century back
    return FormatEximStamp(now - std::chrono::seconds(n * unit));
  }
  // A date: checked by reading it back through the calendar.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  const std::string text(since);
  const int got =
      std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail);
  // sscanf accepts short fields, so the length is tied to the field count: "2024-5-1" yields 3
  // fields but has 8 characters and is refused. Trailing text fills `tail` and makes the count 7.
  const bool shape = (got == 3 && text.size() == 10) || (got == 5 && text.size() == 16) ||
                     (got == 6 && text.size() == 19);
  if (!shape) return usage;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  std::tm check = tm;
  // timegm normalizes its argument: 2023-02-30 comes back as March 2, and the changed day gives it
  // away. A minute of 60 would only move the hour, which is not compared, hence the separate range
  // tests.
  if (::timegm(&check) == -1 || check.tm_mday != d || check.tm_mon != mo - 1 || h > 23 || mi > 59 ||
      s > 59) {
    return usage;
  }
  // Parts not given are still 0, so "2024-05-01" becomes "2024-05-01 00:00:00".
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, mo, d, h, mi, s);
}

ReportOutcome RunReport(const ReportOptions& options, WallTime now) {
  Result<std::string> since = SinceCutoff(options.since, now);
  if (!since.ok()) return ReportOutcome{.err = since.error().text() + "\n", .status = 2};
  ReportQuery query;
  query.since = since.value();
  Result<ReportData> data = ReadReportData(options.dbPath, query);
  if (!data.ok()) {
    return ReportOutcome{
        .err = fmt::format("cannot read the event database: {}\n", data.error().text()),
        .status = 1};
  }
  const HtmlReportInfo info{
      .since = since.value(), .generated = FormatEximStamp(now), .database = options.dbPath};
  const std::string html = RenderHtmlReport(data.value(), info);
  if (Status s = ReplaceRegularFile(options.htmlPath, html, kReportFileMode); !s.ok()) {
    return ReportOutcome{.err = fmt::format("cannot write the report: {}\n", s.error().text()),
                         .status = 1};
  }
  return ReportOutcome{.out = fmt::format("Wrote {} ({} findings since {})\n", options.htmlPath,
                                          data.value().total, since.value())};
}

}  // namespace mw
