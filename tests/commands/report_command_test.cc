// The report command's file: the atomic write with its mode, and a symbolic link at the
// target refused. (--since is read as for the findings command.)
#include "commands/report_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/files.h"
#include "support/report_fixture.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

using testing::TempDir;

TEST(ReportCommandTest, WritesTheFileWholeWithItsModeAndRefusesALink) {
  TempDir dir("mw-report");
  const WallTime now = std::chrono::system_clock::now();
  testing::WriteReportFixture(dir / "events.db", now);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const ::mode_t old_mask = ::umask(0);  // the mode is set, not left to the umask
  ReportOutcome out = RunReport(
      ReportOptions{.htmlPath = dir / "r.html", .since = "7d", .dbPath = dir / "events.db"}, now);
  ::umask(old_mask);
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find("9 findings since"), std::string::npos) << out.out;
  struct stat st;
  ASSERT_EQ(::stat((dir / "r.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, kReportFileMode);
  Result<std::string> html = ReadWholeFile(dir / "r.html");
  ASSERT_TRUE(html.ok());
  EXPECT_TRUE(html.value().ends_with("</html>\n"));

  // A link at the target: refused, and what it points at is left alone.
  std::ofstream(dir / "victim") << "keep";
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "link.html").c_str()), 0);
  out = RunReport(
      ReportOptions{.htmlPath = dir / "link.html", .since = "7d", .dbPath = dir / "events.db"},
      now);
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("symbolic link"), std::string::npos) << out.err;
  EXPECT_EQ(ReadWholeFile(dir / "victim").value(), "keep");

  // Nothing is left behind by a write that fails, and a missing database writes nothing.
  out = RunReport(ReportOptions{.htmlPath = dir / "none/r.html", .dbPath = dir / "events.db"}, now);
  EXPECT_EQ(out.status, 1);
  out = RunReport(ReportOptions{.htmlPath = dir / "x.html", .dbPath = dir / "missing.db"}, now);
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(::access((dir / "x.html").c_str(), F_OK), 0);
  out = RunReport(ReportOptions{.htmlPath = dir / "x.html", .since = "soon", .dbPath = "db"}, now);
  EXPECT_EQ(out.status, 2);
}

}  // namespace
}  // namespace mw
