/*
 * Checks how LocateEximLog turns an Exim log setting into a path and a key, using real files in a
 * temporary directory. Each case runs with the same files, candidate list and fixed time, so only
 * the setting changes the outcome. EximLogTriedText, the text naming the places tried, is checked
 * last.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "service/log_monitor.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

using Kind = EximLogSetting::Kind;

// This is midnight UTC on 15 December, so the local date is still the 14th west of Greenwich. The
// case with no dated file yet therefore computes its expected name with LocalDateNumber.
const WallTime kNow = WallTime(std::chrono::seconds(1797292800));  // mid-December 2026

// With a candidate present, the setting still decides: a configured file that is missing
// is fatal, never replaced by a candidate.
TEST(LocateEximLogTest, TheSettingDecidesWhichFile) {
  testing::TempDir tmp("mw-locate");
  const std::string d = tmp.path();
  const std::vector<std::string> candidates = {d + "/exim_mainlog"};
  for (const char* name : {"exim_mainlog", "mainlog", "mail.log", "mainlog-20261214",
                           "mainlog-20261215", "mainlog-20261216.gz"}) {
    // The stream is a temporary, so each file is flushed and closed before the next statement. Of
    // the dated names, 20261215 is expected: it is later than 20261214, and the compressed
    // 20261216.gz is passed over.
    std::ofstream(d + "/" + name) << "x\n";
  }
  struct Case {
    EximLogSetting setting;
    std::string path;  // empty: not found
    // Equals the path except for a dated log, where it keeps the %D pattern and so does not change
    // with the day's file.
    std::string key;
  } cases[] = {
      {{Kind::kCandidates, ""}, d + "/exim_mainlog", d + "/exim_mainlog"},
      {{Kind::kFile, d + "/mainlog"}, d + "/mainlog", d + "/mainlog"},
      {{Kind::kFile, d + "/missing"}, "", ""},
      {{Kind::kSyslog, d + "/mail.log"}, d + "/mail.log", d + "/mail.log"},
      {{Kind::kDated, d + "/mainlog-%D"}, d + "/mainlog-20261215", d + "/mainlog-%D"},
      // No file yet: the one of the day, which Exim creates with its first line.
      {{Kind::kDated, d + "/other-%D"},
       d + "/other-" + std::to_string(LocalDateNumber(kNow)),
       d + "/other-%D"},
      {{Kind::kDated, d + "/missing-dir/mainlog-%D"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.path);
    Result<LocatedEximLog> r = LocateEximLog(RealFileSystem(), c.setting, candidates, kNow);
    if (c.path.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "could not find exim log file in standard locations");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().path, c.path);
    EXPECT_EQ(r.value().key, c.key);
    EXPECT_EQ(r.value().dated.has_value(), c.setting.kind == Kind::kDated);
  }
  // The candidates are passed here as well, but with a configured path the text names only that
  // path.
  EXPECT_EQ(EximLogTriedText({Kind::kDated, "/var/log/exim/mainlog-%D"}, candidates),
            "Looked for the Exim log at: /var/log/exim/mainlog-%D (exim_log): its directory "
            "cannot be read");
  EXPECT_EQ(EximLogTriedText({Kind::kFile, "/var/log/x"}, candidates),
            "Looked for the Exim log at: /var/log/x (exim_log)");
}

}  // namespace
}  // namespace mw
