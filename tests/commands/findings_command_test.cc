/*
 * Checks how stored findings are selected by time and turned into output. SinceCutoff makes a time
 * stamp from the --since text and a given now; the formatters turn Finding rows into a table or
 * CSV. The two treat the same row differently: the table trims, cuts and escapes for a terminal,
 * while CSV keeps the bytes and relies on quoting. The sample rows are shared by the table and CSV
 * tests, so a change to them shows in both.
 */
#include "commands/findings_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace mw {
namespace {

TEST(FindingsCommandTest, SinceCutoff) {
  const WallTime now = *ParseEximStamp("2026-12-15 12:00:00");
  // A span is one whole number and one unit: 90s before noon is 11:58:30, and 2w is 14 days. A
  // date alone means its first second, and its parts need their leading zeros. A span too large to
  // reckon with is refused, not wrapped.
  const struct {
    const char* text;
    const char* cutoff;  // null: refused
  } cases[] = {
      {"30m", "2026-12-15 11:30:00"},
      {"1h", "2026-12-15 11:00:00"},
      {"90s", "2026-12-15 11:58:30"},
      {"7d", "2026-12-08 12:00:00"},
      {"2w", "2026-12-01 12:00:00"},
      {"0h", "2026-12-15 12:00:00"},
      {"2026-12-01", "2026-12-01 00:00:00"},
      {"2026-12-01 08:30", "2026-12-01 08:30:00"},
      {"2026-12-01 08:30:15", "2026-12-01 08:30:15"},
      {"2024-02-29 23:59:59", "2024-02-29 23:59:59"},
      {"2025-02-29", nullptr},  // no such day
      {"2026-12-01 24:00", nullptr},
      {"2026-12-1", nullptr},
      {"2026-12-01x", nullptr},
      {"", nullptr},
      {"1", nullptr},
      {"h", nullptr},
      {"1y", nullptr},
      {"-1h", nullptr},
      {"1.5h", nullptr},
      {"1h30m", nullptr},
      {"999999999d", nullptr},
      {"2026-13-01", nullptr},
      {"2026-12-01T08:30", nullptr},
      {"2026-12-01 8:30", nullptr},
      {"yesterday", nullptr},
  };
  for (const auto& c : cases) {
    Result<std::string> got = SinceCutoff(c.text, now);
    if (c.cutoff == nullptr) {
      EXPECT_FALSE(got.ok()) << c.text << " gave " << (got.ok() ? got.value() : "");
    } else {
      // Fatal, because the next line reads the value, which a refused text does not have.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
      EXPECT_EQ(got.value(), c.cutoff) << c.text;
    }
  }
}

// Text a sender controls must not reach the terminal as control sequences.
TEST(FindingsCommandTest, TerminalSafe) {
  const struct {
    std::string in;
    std::string out;
    size_t width;
  } cases[] = {
      {"bob@example.com", "bob@example.com", 15},
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "Gr\xc3\xbc\xc3\x9f"
       "e",
       5},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07", 16},
      {"\x1b[2J\r", "\\x1b[2J\\x0d", 11},
      {"a\tb\nc", "a\\x09b\\x0ac", 11},
      {"del\x7f", "del\\x7f", 7},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u009b31m", 12},
      {"raw\x9b"
       "31m",
       "raw\\x9b31m", 10},
      {"evil\xe2\x80\xae"
       "txt.exe",
       "evil\\u202etxt.exe", 17},
      {"bad\xff\xc0\xaf", "bad\\xff\\xc0\\xaf", 15},
  };
  for (const auto& c : cases) {
    size_t width = 0;
    EXPECT_EQ(TerminalSafe(c.in, &width), c.out) << c.in;
    EXPECT_EQ(width, c.width) << c.in;
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The first row has a leading space in its source and a directory that the table shows in place of
// the sender; the second has quotes, a comma and an ESC byte in its remarks.
const std::vector<Finding> kRows = {
    Finding{.time = "2026-12-15 03:21:00",
            .source = " Local Directory",
            .sender = "web@server.example.com",
            .cwd = "/home/web/public_html",
            .timeinterval = "10/m"},
    Finding{.time = "2026-12-15 03:22:00",
            .source = "Authenticated User",
            .sender = "user@example.com",
            .authsender = "dovecot_login:user@example.com",
            .timeinterval = "5/m",
            .remarks = "Spam Words T=>\"Cheap \x1b[31mpills\" now, buy"}};

TEST(FindingsCommandTest, TableFitsTheWidthAndCutsLongCells) {
  EXPECT_EQ(Lines(FormatFindingsTable(kRows, 200)),
            (std::vector<std::string>{
                "TIME                 SOURCE              SENDER                 INTERVAL  REMARKS",
                "2026-12-15 03:21:00  Local Directory     /home/web/public_html  10/m",
                "2026-12-15 03:22:00  Authenticated User  user@example.com       5/m       Spam "
                "Words T=>\"Cheap \\x1b[31mpills\" now, buy"}));
  // 80 columns: the remarks are cut to what is left, and end with the marker.
  const std::vector<std::string> narrow = Lines(FormatFindingsTable(kRows, 80));
  ASSERT_EQ(narrow.size(), 3u);
  EXPECT_EQ(narrow[1], "2026-12-15 03:21:00  Local Directory     /home/web/pu…  10/m");
  // The columns fill the width exactly: 19 + 18 + 13 + 8 + 14 characters and four gaps of 2 make
  // 80.
  EXPECT_EQ(narrow[2],
            "2026-12-15 03:22:00  Authenticated User  user@example…  5/m       Spam Words T=…");
  for (const std::string& l : narrow) {
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes; the marker "…" is three
    // bytes but one column.
    const auto chars = std::count_if(l.begin(), l.end(), [](char c) { return (c & 0xC0) != 0x80; });
    EXPECT_LE(chars, 80) << l;
  }
  // Too narrow for anything: sender and remarks keep 8 characters each.
  EXPECT_EQ(Lines(FormatFindingsTable(kRows, 20))[1],
            "2026-12-15 03:21:00  Local Directory     /home/w…  10/m");
}

TEST(FindingsCommandTest, CsvFollowsRfc4180) {
  EXPECT_EQ(
      FormatFindingsCsv({kRows[1], Finding{.transaction_log = "two\nlines"}}),
      "time,reference_id,source,sender,cwd,authsender,timeinterval,remarks,transaction_log\r\n"
      "2026-12-15 03:22:00,,Authenticated User,user@example.com,,dovecot_login:user@example.com,"
      "5/m,\"Spam Words T=>\"\"Cheap \x1b[31mpills\"\" now, buy\",\r\n"
      ",,,,,,,,\"two\nlines\"\r\n");
  // The header takes 85 bytes with its line end, so the next 20 are the first row's stamp of 19
  // and a comma.
  EXPECT_EQ(FormatFindingsCsv({kRows[0]}).substr(85, 20), "2026-12-15 03:21:00,");
  EXPECT_NE(FormatFindingsCsv({kRows[0]}).find(",\" Local Directory\","), std::string::npos);
}

// A cell a spreadsheet would run as a formula is shown as text; nothing else changes.
TEST(FindingsCommandTest, CsvNeutralisesFormulaCells) {
  const struct {
    std::string sender;
    std::string field;  // as the sender column of the CSV row
  } cases[] = {
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"=1+1", "\"'=1+1\""},
      {"+1 555", "\"'+1 555\""},
      {"-2+3+cmd|' /C calc'!A0", "\"'-2+3+cmd|' /C calc'!A0\""},
      {"@SUM(1;1)", "\"'@SUM(1;1)\""},
      {"\t=1", "\"'\t=1\""},
      {"\r=1", "\"'\r=1\""},
      {"=a,b", "\"'=a,b\""},
      // Only the first character counts; the quote itself is ordinary text.
      {"a=b", "a=b"},
      {"bob-smith@example.com", "bob-smith@example.com"},
      {"'=1", "'=1"},
      {" =1", "\" =1\""},
      {"", ""},
      {"\xef\xbc\x9d"
       "1",
       "\xef\xbc\x9d"
       "1"},  // a full-width "=" is no formula
  };
  const std::string header =
      "time,reference_id,source,sender,cwd,authsender,timeinterval,remarks,transaction_log\r\n";
  for (const auto& c : cases) {
    // The sender is the fourth of nine columns, hence three commas before it and five after.
    EXPECT_EQ(FormatFindingsCsv({Finding{.sender = c.sender}}),
              header + ",,," + c.field + ",,,,,\r\n")
        << c.sender;
  }
  // Every column is treated alike.
  EXPECT_EQ(FormatFindingsCsv({Finding{.time = "-1", .remarks = "@x", .transaction_log = "+y"}}),
            header + "\"'-1\",,,,,,,\"'@x\",\"'+y\"\r\n");
}

}  // namespace
}  // namespace mw
