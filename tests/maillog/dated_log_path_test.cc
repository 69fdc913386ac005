/*
 * Checks a log path pattern whose file name carries a date, in both directions: a date number
 * becomes a name, and a name gives back its date or nothing. Names are then compared by date,
 * malformed patterns are refused, and a real temporary directory is listed to find the dated files
 * and the newest of them.
 */
#include "maillog/dated_log_path.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace mw {
namespace {

// The text must parse: EXPECT_TRUE only records a failure, and value() is taken either way.
DatedLogPath Pattern(const std::string& text) {
  Result<DatedLogPath> p = DatedLogPath::Parse(text);
  EXPECT_TRUE(p.ok()) << text;
  return std::move(p).value();
}

TEST(DatedLogPathTest, NamesForADate) {
  EXPECT_EQ(Pattern("/var/log/exim/mainlog-%D").PathFor(20261215),
            "/var/log/exim/mainlog-20261215");
  // Dates are numbers of the form year * 10000 + month * 100 + day; %M keeps the first six digits,
  // so 20261215 gives 202612.
  EXPECT_EQ(Pattern("/var/log/exim/main-%M.log").NameFor(20261215), "main-202612.log");
  EXPECT_EQ(Pattern("/l/%M-%D").NameFor(20260105), "202601-20260105");
  EXPECT_EQ(Pattern("/mainlog-%D").Dir(), "/");
}

TEST(DatedLogPathTest, DateOfAName) {
  const DatedLogPath day = Pattern("/var/log/exim/mainlog-%D");
  const DatedLogPath month = Pattern("/var/log/exim/main-%M.log");
  const DatedLogPath both = Pattern("/l/%M-%D");
  // A name with only a month gets day 00, so main-202612.log gives 20261200, yet a %D name ending
  // in 00 is refused.
  struct Case {
    const DatedLogPath* pattern;
    const char* name;
    std::optional<int> date;
  } cases[] = {
      {&day, "mainlog-20261215", 20261215},
      {&day, "mainlog-20261215.gz", std::nullopt},  // compressed by logrotate
      {&day, "mainlog-2026121", std::nullopt},
      {&day, "mainlog-2026121x", std::nullopt},
      {&day, "mainlog", std::nullopt},
      {&day, "mainlog-20261315", std::nullopt},  // no 13th month
      {&day, "mainlog-20261200", std::nullopt},
      {&day, "xmainlog-20261215", std::nullopt},
      {&month, "main-202612.log", 20261200},
      {&month, "main-202612.log.1", std::nullopt},
      {&both, "202612-20261215", 20261215},
      {&both, "202611-20261215", std::nullopt},  // the two parts disagree
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.pattern->DateOf(c.name), c.date) << c.pattern->Pattern() << " " << c.name;
  }
  EXPECT_TRUE(day.IsLater("mainlog-20270101", "mainlog-20261231"));
  EXPECT_FALSE(day.IsLater("mainlog-20261230", "mainlog-20261231"));
  EXPECT_FALSE(day.IsLater("mainlog-20261231", "mainlog-20261231"));
  // A name that doesn't fit the pattern is not later, though its digits are.
  EXPECT_FALSE(day.IsLater("mainlog-20270101.gz", "mainlog-20261231"));
}

TEST(DatedLogPathTest, BadPatterns) {
  for (const char* text : {"", "mainlog-%D", "/var/log/exim/mainlog", "/var/log/%D/mainlog",
                           "/var/log/exim/", "/var/log/exim/mainlog-%Y"}) {
    EXPECT_FALSE(DatedLogPath::Parse(text).ok()) << text;
  }
}

TEST(DatedLogPathTest, FilesOldestFirstAndTheNewest) {
  testing::TempDir tmp("mw-dated");
  const DatedLogPath p = Pattern(tmp.path() + "/mainlog-%D");
  // An empty directory is a success without a value; a missing one, below, is an error.
  EXPECT_FALSE(p.Newest(RealFileSystem()).value().has_value());
  // The .gz and paniclog names carry the latest dates, so matching them wrongly would change the
  // newest.
  for (const char* name : {"mainlog-20261215", "mainlog-20261130", "mainlog-20261216.gz", "mainlog",
                           "paniclog-20261220", "mainlog-20261201"}) {
    std::ofstream(tmp.path() + "/" + name) << "x\n";
  }
  Result<std::vector<std::string>> files = p.Files(RealFileSystem());
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files.value(),
            (std::vector<std::string>{"mainlog-20261130", "mainlog-20261201", "mainlog-20261215"}));
  EXPECT_EQ(p.Newest(RealFileSystem()).value(), tmp.path() + "/mainlog-20261215");
  EXPECT_FALSE(Pattern("/nonexistent-dir/mainlog-%D").Newest(RealFileSystem()).ok());
}

}  // namespace
}  // namespace mw
