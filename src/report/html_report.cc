/*
 * Builds the HTML report as one string: RenderHtmlReport writes the head and then the sections in
 * page order, appending the finished fragments that the chart and table builders return. Findings'
 * text goes through HtmlCellText in tables, and through ShownPlain or ShownText and then
 * HtmlEscape in the charts. Both ways of shortening text rest on WalkCut, so labels and cells
 * count characters alike. The class table ties names to labels and colours for the bars, the
 * legend and the tables. No state is kept between calls.
 */
#include "report/html_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <map>
#include <optional>

#include "common/shown_text.h"

namespace mw {
namespace {

// Walks the shown form of `text` (common/shown_text.h) for at most `max_chars`
// characters, an escape counting as its length and never split: `kept` gets each kept
// character (one UTF-8 sequence), `escaped` each escape. True when some was left over.
template <typename Kept, typename Escaped>
bool WalkCut(std::string_view text, size_t max_chars, Kept&& kept, Escaped&& escaped) {
  // Counts characters, not bytes; an escape adds its whole length.
  size_t chars = 0;
  // Stays set once something did not fit, so later pieces are dropped even if they are short
  // enough. With a limit of 5, "abc" followed by a 6-character escape stops there, and a "d" after
  // it is not kept. Otherwise the shown text would have a hole in the middle.
  bool full = false;
  WalkShownText(
      text,
      [&](std::string_view run) {
        for (size_t i = 0; i < run.size() && !full;) {
          // Tested only when another character is waiting, so a text of exactly `max_chars`
          // characters is not reported as cut.
          if (chars == max_chars) {
            full = true;
            break;
          }
          // Bytes of the form 10xxxxxx continue the character that began at `i`: "é" (C3 A9) gives
          // a length of 2 and counts once. The bound on `run.size()` ends the scan at the end of
          // the run.
          size_t len = 1;
          while (i + len < run.size() && (static_cast<unsigned char>(run[i + len]) & 0xC0) == 0x80)
            ++len;
          kept(run.substr(i, len));
          i += len;
          ++chars;
        }
      },
      [&](std::string_view esc) {
        // An escape goes in whole or not at all: with a limit of 10 and 7 characters taken, the
        // four of "\x1b" would make 11, so the walk ends at 7.
        if (full || chars + esc.size() > max_chars) {
          full = true;
          return;
        }
        escaped(esc);
        chars += esc.size();
      });
  return full;
}

// U+2026 in UTF-8. It is added after the cut, so a cut text shows one character more than its
// limit.
constexpr std::string_view kEllipsis = "\xe2\x80\xa6";

// The shown form as plain text, for SVG labels: at most `max_chars` characters, then "…".
std::string ShownPlain(std::string_view text, size_t max_chars) {
  std::string out;
  // Characters and escapes are added alike, as plain text has no span to mark an escape. The
  // result is not HTML-escaped yet; that is left to the caller.
  const auto add = [&](std::string_view piece) { out.append(piece); };
  if (WalkCut(text, max_chars, add, add)) out.append(kEllipsis);
  return out;
}

// How one finding class is presented. The charts write all three texts into the markup without
// escaping, so they must not contain markup characters.
struct ClassStyle {
  std::string_view name;
  std::string_view label;
  std::string_view color;
};

// The order matters: bars are stacked from the bottom up in it, the legend follows it, and the
// last entry is the one StyleOf falls back to.
constexpr ClassStyle kClassStyles[] = {
    {"authenticated", "Authenticated user", "#d9480f"},
    {"local_script", "Local script", "#1c7ed6"},
    {"local_relay", "Local relay", "#2f9e44"},
    {"direct_smtp", "Direct SMTP", "#862e9c"},
    {"account", "Account", "#e67700"},
    {"other", "Other", "#868e96"},
};

// Looks for an exact match; an unknown or empty name gets the last entry. The reference points
// into the constant table, so it stays valid.
const ClassStyle& StyleOf(std::string_view cls) {
  for (const ClassStyle& s : kClassStyles) {
    if (s.name == cls) return s;
  }
  return kClassStyles[std::size(kClassStyles) - 1];
}

// "YYYY-MM-DD HH[...]" as local time, or nullopt.
std::optional<std::time_t> ParseLocal(std::string_view text, bool day_only) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0;
  const std::string s(text);
  // Reads only as far as the hour, so "2024-05-01 13:45:10" becomes 13:00 and times fall on the
  // start of their hour.
  const int got = std::sscanf(s.c_str(), "%4d-%2d-%2d %2d", &y, &mo, &d, &h);
  // Three numbers are enough for a day; an hour needs the fourth.
  if (got < 3 || (!day_only && got < 4)) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = day_only ? 12 : h;  // midday: a day's length in hours never matters then
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

// The label of the slot that starts at `t`: the date for days, else month, day and hour. The
// minutes are a fixed ":00" because hour slots come from ParseLocal, which drops minutes.
std::string SlotLabel(std::time_t t, bool days) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, days ? "%Y-%m-%d" : "%m-%d %H:00", &tm);
  return buf;
}

// Findings per hour (or per day) as stacked bars, one colour per class.
std::string TimeChart(const ReportData& data, const HtmlReportInfo& info) {
  bool days = false;
  auto start = ParseLocal(info.since, false);
  auto end = ParseLocal(info.generated, false);
  if (!start || !end || *end < *start) return "<p>No time range to chart.</p>\n";
  constexpr std::time_t kHour = 3600, kDay = 86400;
  // The 1 counts both end hours: ends 743 hours apart make 744 bars and stay hourly, while 744
  // hours apart would make 745 and switch to days.
  if ((*end - *start) / kHour + 1 > kMaxChartSlots) {
    days = true;
    // Both ends are parsed again from their date part alone, which puts them at midday.
    start = ParseLocal(info.since.substr(0, 10), true);
    end = ParseLocal(info.generated.substr(0, 10), true);
    if (!data.hours.empty() && (*end - *start) / kDay + 1 > kMaxChartSlots) {
      // Moves the start to the day of the first entry, which relies on `data.hours` being in time
      // order.
      start = ParseLocal(data.hours.front().hour.substr(0, 10), true);
    }
    if (!start || !end || *end < *start) return "<p>No time range to chart.</p>\n";
  }
  const std::time_t step = days ? kDay : kHour;
  // Half a step is added so that the division rounds to the nearest slot. Two middays across a
  // spring clock change are 82800 s apart; plain division by 86400 gives 0 and would merge the two
  // days, while (82800 + 43200) / 86400 gives 1, and so two slots.
  const auto slots = static_cast<int>((*end - *start + step / 2) / step + 1);
  // slot -> class -> count
  std::map<int, std::map<std::string, int64_t>> counts;
  for (const HourCount& h : data.hours) {
    const auto t = days ? ParseLocal(h.hour.substr(0, 10), true) : ParseLocal(h.hour, false);
    if (!t) continue;
    // Rounded in the same way as the slot count, so that a finding on the last day falls in slot
    // `slots - 1`.
    const auto slot = static_cast<int>((*t - *start + step / 2) / step);
    // Skipped before counting, so that a slot off the axis does not affect the scale either.
    if (slot < 0 || slot >= slots) continue;
    // Adds up, since in day mode up to a day's worth of hourly entries share one slot and class.
    counts[slot][h.cls] += h.count;
  }
  int64_t max_total = 0;
  // The largest sum over one slot's classes sets the vertical scale, because the classes are
  // stacked on each other.
  for (const auto& [slot, by_class] : counts) {
    int64_t total = 0;
    for (const auto& [cls, n] : by_class) total += n;
    max_total = std::max(max_total, total);
  }
  // The margins leave a plot of 888 by 216: the left one holds the tick numbers and the bottom one
  // the time labels. With 24 slots each is 37 wide.
  const double width = 960, height = 280, left = 56, right = 16, top = 16, bottom = 48;
  const double plot_w = width - left - right, plot_h = height - top - bottom;
  const double slot_w = plot_w / slots;
  std::string svg = fmt::format(
      "<svg id=\"chart-hourly\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" "
      "height=\"{1}\" viewBox=\"0 0 {0} {1}\" role=\"img\" aria-label=\"Findings per {2} by "
      "class\" data-slots=\"{3}\">\n",
      width, height, days ? "day" : "hour", slots);
  // Axes and the scale.
  fmt::format_to(std::back_inserter(svg),
                 "<line class=\"axis\" x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\"/>\n"
                 "<line class=\"axis\" x1=\"{0}\" y1=\"{3}\" x2=\"{0}\" y2=\"{1}\"/>\n",
                 left, top + plot_h, left + plot_w, top);
  // Without findings the maximum is 0 and the tick position would divide by it, so only the axes
  // are drawn.
  if (max_total > 0) {
    for (int64_t tick : {int64_t{0}, max_total / 2, max_total}) {
      // With a maximum of 1 the half is also 0, and both zero ticks are left out, so only 1 is
      // labelled. A maximum of 5 gives 0, 2 and 5.
      if (tick == 0 && max_total / 2 == 0 && tick != max_total) continue;
      // SVG's y grows downwards, so a larger value gets a smaller y: with a maximum of 4, tick 2
      // lies at 16 + 216 - 108 = 124.
      const double y =
          top + plot_h - plot_h * static_cast<double>(tick) / static_cast<double>(max_total);
      fmt::format_to(std::back_inserter(svg),
                     "<text class=\"tick\" x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>\n",
                     left - 6, y + 4, tick);
    }
  }
  // Aims at about eight labels: 24 slots label every third one. The minimum of 1 matters below 8
  // slots, where the division gives 0 and the label loop would never advance.
  const int label_every = std::max(1, slots / 8);
  // A label needs about 70 px; none starts where it would run past the plot.
  for (int i = 0; i < slots && slot_w * i <= plot_w - 70; i += label_every) {
    fmt::format_to(std::back_inserter(svg),
                   "<text class=\"tick\" x=\"{:.1f}\" y=\"{}\">{}</text>\n", left + slot_w * i,
                   top + plot_h + 18, HtmlEscape(SlotLabel(*start + step * i, days)));
  }
  for (const auto& [slot, by_class] : counts) {
    // Each stack starts on the time axis and grows upwards, one class at a time.
    double y = top + plot_h;
    for (const ClassStyle& style : kClassStyles) {
      auto it = by_class.find(std::string(style.name));
      if (it == by_class.end() || it->second <= 0) continue;
      const double h = plot_h * static_cast<double>(it->second) / static_cast<double>(max_total);
      // A rectangle is placed by its top edge, so `y` moves up by the bar's height before drawing,
      // and the next class then rests on this one. With a maximum of 8, a count of 2 is 54 high.
      y -= h;
      const std::string when = SlotLabel(*start + step * slot, days);
      // The half-pixel inset and the width reduced by 1 leave a gap between slots. At 744 slots a
      // slot is only about 1.19 wide, so the minimum of 1.0 keeps the bar visible. The count goes
      // into both the data attribute and the tooltip.
      fmt::format_to(std::back_inserter(svg),
                     "<rect class=\"bar\" data-class=\"{0}\" data-slot=\"{1}\" "
                     "data-count=\"{2}\" x=\"{3:.2f}\" y=\"{4:.2f}\" width=\"{5:.2f}\" "
                     "height=\"{6:.2f}\" fill=\"{7}\"><title>{8} {9}: {2}</title></rect>\n",
                     style.name, HtmlEscape(when), it->second, left + slot_w * slot + 0.5, y,
                     std::max(1.0, slot_w - 1.0), h, style.color, HtmlEscape(when), style.label);
    }
  }
  svg += "</svg>\n";
  // Lists the whole class table, including classes that have no bar in this range.
  std::string legend = "<p class=\"legend\">";
  for (const ClassStyle& s : kClassStyles) {
    fmt::format_to(std::back_inserter(legend),
                   "<span><svg width=\"12\" height=\"12\"><rect class=\"swatch\" width=\"12\" "
                   "height=\"12\" fill=\"{}\"/></svg> {}</span> ",
                   s.color, s.label);
  }
  legend += "</p>\n";
  return svg + legend;
}

// The top senders as horizontal bars.
std::string SenderChart(const ReportData& data) {
  if (data.topSenders.empty()) return "<p>No findings in this range.</p>\n";
  int64_t max_count = 0;
  // The largest count gets the longest bar; the others are drawn in proportion to it.
  for (const TopEntry& e : data.topSenders) max_count = std::max(max_count, e.count);
  // Leaves 960 - 360 - 60 = 540 for the bars; the 60 on the right is room for the number after the
  // longest one.
  const double width = 960, row = 24, label_w = 360, right = 60;
  // Grows with the list: ten senders make 10 * 24 + 8 = 248.
  const double height = row * static_cast<double>(data.topSenders.size()) + 8;
  std::string svg = fmt::format(
      "<svg id=\"chart-senders\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" "
      "height=\"{1}\" viewBox=\"0 0 {0} {1}\" role=\"img\" aria-label=\"Top senders\">\n",
      width, height);
  double y = 4;
  for (const TopEntry& e : data.topSenders) {
    // With a largest count of 12, a count of 3 is 540 * 3 / 12 = 135 wide.
    const double w =
        (width - label_w - right) * static_cast<double>(e.count) / static_cast<double>(max_count);
    // Cut before HTML escaping, so that an entity such as "&amp;" is neither split nor counted as
    // five characters.
    const std::string shown = ShownPlain(e.key, 48);
    // The label ends 8 to the left of the bars, and the bar's tooltip has the sender uncut. The
    // number's position uses the same minimum width as the bar, so it stays clear of even the
    // shortest one.
    fmt::format_to(std::back_inserter(svg),
                   "<text class=\"label\" x=\"{0}\" y=\"{1:.1f}\" text-anchor=\"end\">{2}</text>\n"
                   "<rect class=\"hbar\" x=\"{3}\" y=\"{4:.1f}\" width=\"{5:.2f}\" height=\"{6}\" "
                   "fill=\"#495057\"><title>{7}: {8}</title></rect>\n"
                   "<text class=\"value\" x=\"{9:.1f}\" y=\"{1:.1f}\">{8}</text>\n",
                   label_w - 8, y + 15, HtmlEscape(shown), label_w, y + 2, std::max(1.0, w),
                   row - 6, HtmlEscape(ShownText(e.key)), e.count, label_w + std::max(1.0, w) + 6);
    y += row;
  }
  svg += "</svg>\n";
  return svg;
}

// Turns a comma-separated list of class names into their labels, joined with ", ". Names must
// match exactly, without spaces around the comma; an empty list counts as one empty name and gives
// "Other".
std::string ClassNames(std::string_view list) {
  std::string out;
  size_t pos = 0;
  // `pos` ends up one past the size after the last name, which stops the loop. For "account,other"
  // (13 characters) it goes 0, 8, 14.
  while (pos <= list.size()) {
    // Without a further comma find returns npos, which the minimum turns into the end of the list.
    const size_t comma = std::min(list.find(',', pos), list.size());
    if (!out.empty()) out += ", ";
    out += StyleOf(list.substr(pos, comma - pos)).label;
    pos = comma + 1;
  }
  return out;
}

// `id` and `key_heading` go into the markup as they are, so callers must pass fixed text; the
// entries' own texts are escaped here.
std::string TopTable(const std::vector<TopEntry>& entries, std::string_view id,
                     std::string_view key_heading) {
  if (entries.empty()) return "<p>None in this range.</p>\n";
  std::string out = fmt::format(
      "<table id=\"{}\"><thead><tr><th>{}</th><th>Class</th><th class=\"n\">Findings</th>"
      "<th>Latest</th></tr></thead><tbody>\n",
      id, key_heading);
  for (const TopEntry& e : entries) {
    fmt::format_to(
        std::back_inserter(out),
        "<tr><td class=\"t\">{}</td><td>{}</td><td class=\"n\">{}</td><td>{}</td></tr>\n",
        HtmlCellText(e.key), HtmlEscape(ClassNames(e.detail)), e.count, HtmlCellText(e.last));
  }
  return out + "</tbody></table>\n";
}

// Passed to fmt as an argument and not as the format string, so its braces need no doubling. Its
// selectors must match the class names that the builders write.
constexpr std::string_view kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #212529; background: #fff; }
h1 { font-size: 22px; margin: 0 0 4px; } h2 { font-size: 17px; margin: 28px 0 8px; }
.meta { color: #495057; margin: 0 0 16px; }
table { border-collapse: collapse; margin: 4px 0; }
th, td { border-bottom: 1px solid #dee2e6; padding: 3px 10px 3px 0; text-align: left; vertical-align: top; }
td.n, th.n { text-align: right; } td.t { word-break: break-all; max-width: 520px; }
.esc { font-family: monospace; color: #c92a2a; background: #fff0f0; }
.cut { cursor: help; }
svg text { font: 11px system-ui, sans-serif; fill: #495057; }
.axis { stroke: #868e96; stroke-width: 1; }
.legend span { margin-right: 14px; white-space: nowrap; }
)";

}  // namespace

// Makes a single pass over the input, so the "&" of an entity just written is not escaped again.
// The bytes of multi-byte characters match no case and pass through unchanged.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string HtmlCellText(std::string_view text, size_t max_chars) {
  std::string out;
  // The limit applies to shown characters before HTML escaping: "&" counts as one although five
  // are written.
  const bool cut = WalkCut(
      text, max_chars, [&](std::string_view c) { out.append(HtmlEscape(c)); },
      [&](std::string_view esc) {
        // The escape is inserted without HtmlEscape, which relies on the escapes having no markup
        // characters, as in "\x1b".
        out.append("<span class=\"esc\">").append(esc).append("</span>");
      });
  if (!cut) return out;
  // The tooltip is an attribute value, so the whole shown text is escaped for it. `out` already
  // holds finished markup and must not be escaped a second time.
  return "<span class=\"cut\" title=\"" + HtmlEscape(ShownText(text)) + "\">" + out +
         std::string(kEllipsis) + "</span>";
}

std::string RenderHtmlReport(const ReportData& data, const HtmlReportInfo& info) {
  // The policy holds single quotes, which are harmless inside the double-quoted attribute. It has
  // to allow inline style, or the style element after it would be ignored.
  std::string html = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<title>mailwarden findings since {}</title>\n<style>{}</style>\n</head>\n<body>\n"
      "<h1>mailwarden findings</h1>\n"
      "<p class=\"meta\">From {} to {} (local time) &middot; {} findings &middot; {}</p>\n",
      kReportContentSecurityPolicy, HtmlEscape(info.since), kStyle, HtmlEscape(info.since),
      HtmlEscape(info.generated), data.total, HtmlCellText(info.database));

  html += "<h2>Findings over time, by class</h2>\n";
  html += TimeChart(data, info);
  html += "<h2>Top senders</h2>\n";
  html += SenderChart(data);
  // The same entries as in the chart, now with their classes and latest time.
  html += TopTable(data.topSenders, "top-senders", "Sender");
  html += "<h2>Top directories</h2>\n";
  html += TopTable(data.topDirectories, "top-directories", "Directory (cwd)");
  html += "<h2>Accounts</h2>\n";
  if (data.accounts.empty()) {
    html += "<p>None in this range.</p>\n";
  } else {
    html +=
        "<table id=\"accounts\"><thead><tr><th>Account</th><th class=\"n\">Findings</th><th "
        "class=\"n\">Account findings</th><th>Classes</th><th>Latest</th></tr></thead><tbody>\n";
    for (const AccountSummary& a : data.accounts) {
      // The classes are shown under their stored names here, whereas TopTable maps them to labels.
      fmt::format_to(std::back_inserter(html),
                     "<tr><td class=\"t\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td>"
                     "<td>{}</td><td>{}</td></tr>\n",
                     HtmlCellText(a.account), a.findings, a.accountFindings,
                     HtmlCellText(a.classes), HtmlCellText(a.last));
    }
    html += "</tbody></table>\n";
  }

  html += "<h2>Direct SMTP: accounts</h2>\n";
  if (data.directAccounts.empty()) {
    html += "<p>None in this range.</p>\n";
  } else {
    html +=
        "<table id=\"direct-accounts\"><thead><tr><th>Account</th><th>UID</th><th "
        "class=\"n\">Attempts</th><th class=\"n\">Source ports</th><th>Latest</th></tr>"
        "</thead><tbody>\n";
    for (const DirectSmtpAccount& a : data.directAccounts) {
      fmt::format_to(std::back_inserter(html),
                     "<tr><td class=\"t\">{}</td><td>{}</td><td class=\"n\">{}</td><td "
                     "class=\"n\">{}</td><td>{}</td></tr>\n",
                     HtmlCellText(a.account), HtmlCellText(a.uid), a.attempts, a.sourceAddresses,
                     HtmlCellText(a.last));
    }
    html += "</tbody></table>\n";
  }
  html += "<h2>Direct SMTP: processes (working directory)</h2>\n";
  if (data.directProcesses.empty()) {
    html += "<p>None in this range.</p>\n";
  } else {
    html +=
        "<table id=\"direct-processes\"><thead><tr><th>Account</th><th>Working "
        "directory</th><th class=\"n\">Attempts</th><th>Latest</th></tr></thead><tbody>\n";
    for (const DirectSmtpProcess& p : data.directProcesses) {
      // A process without a working directory says "(not named)", so that the cell is not simply
      // blank.
      fmt::format_to(std::back_inserter(html),
                     "<tr><td class=\"t\">{}</td><td class=\"t\">{}</td><td "
                     "class=\"n\">{}</td><td>{}</td></tr>\n",
                     HtmlCellText(p.account),
                     p.cwd.empty() ? std::string("(not named)") : HtmlCellText(p.cwd), p.attempts,
                     HtmlCellText(p.last));
    }
    html += "</tbody></table>\n";
  }

  html += "<h2>Latest findings</h2>\n";
  if (data.latest.empty()) {
    html += "<p>None in this range.</p>\n";
  } else {
    html +=
        "<table id=\"latest\"><thead><tr><th>Time</th><th>Class</th><th>Sender</th>"
        "<th>Interval</th><th>Directory</th><th>Login / source</th><th>Exim ID</th>"
        "<th>Remarks</th></tr></thead><tbody>\n";
    for (const LatestRow& r : data.latest) {
      // `r.cls` is looked up as a single class, not as a list; an unknown one shows as "Other".
      fmt::format_to(std::back_inserter(html),
                     "<tr><td>{}</td><td>{}</td><td class=\"t\">{}</td><td>{}</td><td "
                     "class=\"t\">{}</td><td class=\"t\">{}</td><td>{}</td><td "
                     "class=\"t\">{}</td></tr>\n",
                     HtmlCellText(r.time), HtmlEscape(StyleOf(r.cls).label), HtmlCellText(r.sender),
                     HtmlCellText(r.timeinterval), HtmlCellText(r.cwd), HtmlCellText(r.authsender),
                     HtmlCellText(r.reference_id), HtmlCellText(r.remarks));
    }
    html += "</tbody></table>\n";
  }
  html += "</body>\n</html>\n";
  return html;
}

}  // namespace mw
