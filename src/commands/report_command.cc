/*
 * Turns the findings stored since a cutoff into one HTML file and hands back messages and an exit
 * status instead of printing them. Cutoff, database read, rendering and file write run in that
 * order, and the first failure ends the run with its own text.
 */
#include "commands/report_command.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include "commands/findings_command.h"
#include "platform/files.h"
#include "report/html_report.h"
#include "store/report_data.h"

namespace mw {

ReportOutcome RunReport(const ReportOptions& options, WallTime now) {
  Result<std::string> since = SinceCutoff(options.since, now);
  // A cutoff that cannot be worked out gives 2, before the database is opened; later failures give
  // 1.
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
  // The page is complete in memory before the target is touched, so a failed read leaves an
  // earlier report in place.
  const std::string html = RenderHtmlReport(data.value(), info);
  if (Status s = ReplaceRegularFile(options.htmlPath, html, kReportFileMode); !s.ok()) {
    return ReportOutcome{.err = fmt::format("cannot write the report: {}\n", s.error().text()),
                         .status = 1};
  }
  return ReportOutcome{.out = fmt::format("Wrote {} ({} findings since {})\n", options.htmlPath,
                                          data.value().total, since.value())};
}

}  // namespace mw
