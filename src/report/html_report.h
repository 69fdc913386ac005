// The HTML report: one self-contained file (inline SVG charts, inline style, no script,
// and a Content-Security-Policy that forbids every fetch), for an admin's browser.
#pragma once

#include <string>
#include <string_view>

#include "store/report_data.h"

namespace mw {

struct HtmlReportInfo {
  std::string since{};      // "YYYY-MM-DD HH:MM:SS": the first hour shown
  std::string generated{};  // "YYYY-MM-DD HH:MM:SS": the last hour shown
  std::string database{};   // the path read, shown in the heading
};

// Text made safe for HTML element content and attribute values (& < > " ' escaped).
std::string HtmlEscape(std::string_view text);

// The most characters a table cell shows of a stored text; the rest is in its tooltip.
inline constexpr size_t kCellChars = 200;

// A stored text as a table cell's content: HTML-escaped; control characters (C0, DEL,
// C1), bidirectional controls and bytes that are not UTF-8 shown as visible escapes
// ("\u202e", "\x1b") in <span class="esc">; a text of more than `max_chars` characters
// (an escape counting as its length) cut there with "…", inside a
// <span class="cut" title="..."> whose tooltip holds the whole text, escaped alike.
std::string HtmlCellText(std::string_view text, size_t max_chars = kCellChars);

// The Content-Security-Policy of the report: nothing may be fetched, no script runs.
inline constexpr std::string_view kReportContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'none'; script-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// The most bars the time chart draws: hours while the range has at most this many,
// else days (and a range of more days starts at the first day with findings).
inline constexpr int kMaxChartSlots = 744;

std::string RenderHtmlReport(const ReportData& data, const HtmlReportInfo& info);

}  // namespace mw
