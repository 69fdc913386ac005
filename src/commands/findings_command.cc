/*
 * Answers a query for stored findings in four steps: the --since text becomes a stamp, the stamp
 * and other options become a filter, ReadFindings fetches the rows, and a formatter turns them
 * into one string that is written at once. Rows go to out_fd, while notes and errors go to err_fd,
 * so redirected CSV or JSON holds data alone. Table cells must pass through TerminalSafe before
 * they are measured, padded or cut, because an escape is longer than the byte it replaces.
 */
#include "commands/findings_command.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/shown_text.h"
#include "config/defaults.h"
#include "platform/files.h"
#include "report/finding_json.h"
#include "store/finding_query.h"

namespace mw {
namespace {

// Cuts a TerminalSafe text to `width` characters, the last being "…" when it was longer.
std::string Fit(const std::string& safe, size_t chars, size_t width) {
  // `chars` is the width TerminalSafe counted, not safe.size(): padding by bytes would push later
  // columns out of line after multi-byte text.
  if (chars <= width) return safe + std::string(width - chars, ' ');
  std::string out;
  size_t i = 0;
  // One character is left for the ellipsis, so width 8 keeps 7 characters and adds "…". The test
  // is n + 1 < width because width - 1 would wrap around at width 0.
  for (size_t n = 0; n + 1 < width && i < safe.size(); ++n) {
    char32_t cp;
    size_t len = DecodeUtf8(safe, i, &cp);
    if (len == 0) len = 1;  // cannot happen: the text is already safe
    out.append(safe, i, len);
    i += len;
  }
  out.append(width > 0 ? "…" : "");
  return out;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> SinceCutoff(std::string_view text, WallTime now) {
  const auto bad = [&] {
    return Error("--since " + std::string(text) +
                 ": expected a duration (30m, 1h, 7d, 2w; s, m, h, d or w after a whole "
                 "number) or a local date or time (2026-12-15, 2026-12-15 08:00, "
                 "2026-12-15 08:00:00)");
  };
  // The length limit keeps dates out of this branch: they also start with a digit but have at
  // least ten characters.
  if (!text.empty() && text.size() <= 8 && std::isdigit(static_cast<unsigned char>(text[0]))) {
    int64_t n = 0;
    size_t i = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      n = n * 10 + (text[i] - '0');
      ++i;
    }
    // Exactly one character may follow the digits. A bare "30" or a longer suffix as in "30min"
    // falls through to the stamp parser instead.
    if (i + 1 == text.size()) {
      int64_t unit = 0;
      switch (text[i]) {
        case 's':
          unit = 1;
          break;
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
          return bad();
      }
      // For "30m", n is 30 and unit is 60, so the cutoff lies 1800 seconds before `now`.
      return FormatEximStamp(now - std::chrono::seconds(n * unit));
    }
  }
  std::string stamp(text);
  // Length alone decides what is appended, and the parser then judges the completed text. What is
  // returned is that completed text, not a time formatted anew.
  if (stamp.size() == 10)
    stamp += " 00:00:00";
  else if (stamp.size() == 16)
    stamp += ":00";
  if (!ParseEximStamp(stamp)) return bad();
  return stamp;
}

std::string TerminalSafe(std::string_view text, size_t* width) {
  std::string out;
  out.reserve(text.size());
  size_t chars = 0;
  WalkShownText(
      text,
      [&](std::string_view run) {
        out.append(run);
        // UTF-8 continuation bytes (10xxxxxx) are passed over, so a character counts once: "é" is
        // two bytes but adds 1.
        for (char c : run) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
      },
      [&](std::string_view esc) {
        out.append(esc);
        // The escapes are plain ASCII, so their bytes and characters are equal in number.
        chars += esc.size();
      });
  if (width != nullptr) *width = chars;
  return out;
}

std::string FormatFindingsTable(const std::vector<Finding>& rows, int columns) {
  struct Cell {
    std::string text;
    size_t width = 0;
  };
  struct Line {
    Cell cells[5];
  };
  static constexpr const char* kHeader[5] = {"TIME", "SOURCE", "SENDER", "INTERVAL", "REMARKS"};
  std::vector<Line> lines;
  lines.reserve(rows.size() + 1);
  // The headings form the first line and take part in the width calculation, so a column is never
  // narrower by nature than its title.
  Line header;
  for (int c = 0; c < 5; ++c)
    header.cells[c].text = TerminalSafe(kHeader[c], &header.cells[c].width);
  lines.push_back(header);
  for (const Finding& f : rows) {
    Line l;
    const std::string_view source = Trimmed(f.source);
    // The comparison needs the untrimmed f.source, since the stored label begins with a space.
    // Without a directory the sender is shown.
    const std::string_view who =
        !f.cwd.empty() && f.source == " Local Directory" ? f.cwd : f.sender;
    const std::string_view values[5] = {f.time, source, who, f.timeinterval, f.remarks};
    for (int c = 0; c < 5; ++c) l.cells[c].text = TerminalSafe(values[c], &l.cells[c].width);
    lines.push_back(std::move(l));
  }
  size_t natural[5] = {};
  for (const Line& l : lines) {
    for (int c = 0; c < 5; ++c) natural[c] = std::max(natural[c], l.cells[c].width);
  }
  // Time, source and interval are short and keep their width; sender and remarks share
  // what is left, the sender first, each at least 8 characters.
  constexpr size_t kGap = 2;
  constexpr size_t kMinShared = 8;
  const size_t fixed = natural[0] + natural[1] + natural[3] + 4 * kGap;
  const size_t total = columns > 0 ? static_cast<size_t>(columns) : 80;
  // With 80 columns and natural widths 19, 13 and 8 for time, source and interval, fixed is 40 + 8
  // = 48 and rest is 32. Comparing before subtracting keeps the unsigned difference from wrapping;
  // on a narrow terminal rest stays at 16 and lines may run wider than `columns`.
  const size_t rest = total > fixed + 2 * kMinShared ? total - fixed : 2 * kMinShared;
  size_t widths[5] = {natural[0], natural[1], 0, natural[3], 0};
  // A column that needs no more than half keeps its width and the other takes the remainder. With
  // rest 32, sender 10 and remarks 50 become 10 and 22; sender 40 and remarks 12 become 20 and 12;
  // 40 and 50 become 16 and 16.
  if (natural[2] + natural[4] <= rest) {
    widths[2] = natural[2];
    widths[4] = natural[4];
  } else if (natural[2] <= rest / 2) {
    widths[2] = natural[2];
    widths[4] = rest - widths[2];
  } else if (natural[4] <= rest / 2) {
    widths[4] = std::max(natural[4], kMinShared);
    widths[2] = rest - widths[4];
  } else {
    widths[2] = rest / 2;
    widths[4] = rest - widths[2];
  }
  std::string out;
  for (const Line& l : lines) {
    std::string line;
    for (int c = 0; c < 5; ++c) {
      if (c > 0) line.append(kGap, ' ');
      line += Fit(l.cells[c].text, l.cells[c].width, widths[c]);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// The heading is written even for no rows. Its names and the `values` array below must keep the
// same order, or data lands under the wrong title.
std::string FormatFindingsCsv(const std::vector<Finding>& rows) {
  std::string out =
      "time,reference_id,source,sender,cwd,authsender,timeinterval,remarks,"
      "transaction_log\r\n";
  const auto field = [&](std::string_view v) {
    // A spreadsheet takes a cell that starts with one of these for a formula (tab and CR
    // are skipped before the check by some); a leading quote makes it text. No column
    // holds a number that could be negative, so "-" is neutralised too.
    const bool formula =
        !v.empty() && std::string_view("=+-@\t\r").find(v.front()) != std::string_view::npos;
    const bool quote = formula || v.find_first_of(",\"\r\n") != std::string_view::npos ||
                       (!v.empty() && (v.front() == ' ' || v.back() == ' '));
    if (!quote) {
      out.append(v);
      return;
    }
    // Inner quotes are doubled and the apostrophe goes inside the quotes: the value =a"b is
    // written as "'=a""b".
    out.push_back('"');
    if (formula) out.push_back('\'');
    for (char c : v) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  };
  for (const Finding& f : rows) {
    const std::string_view values[] = {f.time,         f.reference_id, f.source,
                                       f.sender,       f.cwd,          f.authsender,
                                       f.timeinterval, f.remarks,      f.transaction_log};
    bool first = true;
    for (std::string_view v : values) {
      if (!first) out.push_back(',');
      first = false;
      field(v);
    }
    out.append("\r\n");
  }
  return out;
}

int RunFindings(const FindingsOptions& options, WallTime now, int columns, int out_fd, int err_fd) {
  FindingFilter filter{.sender = options.sender,
                       .source = options.source,
                       .account = options.account,
                       .limit = options.limit};
  if (!options.since.empty()) {
    Result<std::string> cutoff = SinceCutoff(options.since, now);
    if (!cutoff.ok()) {
      WriteAll(err_fd, "mailwarden findings: " + cutoff.error().text() + "\n");
      return 2;
    }
    filter.since = cutoff.value();
  }
  const std::string path = options.dbPath.empty() ? std::string(kEventDbPath) : options.dbPath;
  struct stat st;
  // Only a missing file counts as "no findings yet". Other stat failures go on to ReadFindings,
  // whose error ends in status 1.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    WriteAll(err_fd, "mailwarden findings: no findings yet (" + path + " does not exist)\n");
    return 0;
  }
  Result<StoredFindings> read = ReadFindings(path, filter);
  if (!read.ok()) {
    WriteAll(err_fd,
             "mailwarden findings: cannot read " + path + ": " + read.error().text() + "\n");
    return 1;
  }
  const std::vector<Finding>& rows = read.value().rows;
  std::string out;
  switch (options.format) {
    case FindingsFormat::kTable:
      // An empty result prints no table at all, whereas CSV still gets its heading line. The note
      // on err_fd tells the user why.
      if (!rows.empty()) out = FormatFindingsTable(rows, columns);
      break;
    case FindingsFormat::kCsv:
      out = FormatFindingsCsv(rows);
      break;
    case FindingsFormat::kJson:
      for (const Finding& f : rows) AppendFindingJsonLine(out, f);
      break;
  }
  WriteAll(out_fd, out);
  if (rows.empty()) {
    WriteAll(err_fd, "mailwarden findings: no finding matches\n");
  } else if (read.value().more) {
    WriteAll(err_fd, fmt::format("mailwarden findings: the newest {} matching findings are shown; "
                                 "--limit N shows more, --limit 0 all\n",
                                 rows.size()));
  }
  return 0;
}

}  // namespace mw
