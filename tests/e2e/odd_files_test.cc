// Files that are not regular files at the service's paths: nothing hangs, nothing grows
// without bound, and each gives a record that names it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;

TEST(OddFilesE2ETest, ConfigurationThatIsNoRegularFileFailsTheStart) {
  MW_SKIP_UNLESS_E2E();
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {{"fifo", "fifo"}, {"link to /dev/zero", "character device"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSandbox sb;
    sb.MakeServiceDirs();
    sb.AppendEximLog("");
    if (std::string(c.name) == "fifo") {
      ASSERT_EQ(::mkfifo(sb.ConfigPath().c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", sb.ConfigPath());
    }
    sb.Start();
    ASSERT_EQ(sb.WaitExit(10s), 1) << sb.ServiceLog();
    EXPECT_EQ(CountOf(sb.ServiceLog(),
                      std::string("Failed to load config: open "
                                  "/opt/mailwarden/app/data/daz_conf.json: not a regular file (") +
                          c.kind + ")\n"),
              1)
        << sb.ServiceLog();
    EXPECT_EQ(CountOf(sb.ServiceLog(), "\n"), 1) << sb.ServiceLog();
  }
}

// A FIFO at the Exim log path: the service starts, says it cannot open it, and follows
// the regular file that later takes its place.
TEST(OddFilesE2ETest, FifoAtTheEximLogPathDoesNotHang) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  sb.WriteConfig(R"({"hourly_threshold": 1000000, "min_threshold": 1})");
  ASSERT_EQ(::mkfifo(sb.EximLogPath().c_str(), 0640), 0);
  sb.Start();
  ASSERT_TRUE(sb.WaitForLog("Watching /var/log/exim_mainlog (Starting offset: 0)...", 10s))
      << sb.ServiceLog();
  EXPECT_EQ(CountOf(sb.ServiceLog(),
                    "Error opening file: open /var/log/exim_mainlog: not a regular file (fifo)\n"),
            1)
      << sb.ServiceLog();

  ASSERT_EQ(::unlink(sb.EximLogPath().c_str()), 0);
  sb.AppendEximLog(
      "2026-12-15 03:21:00 1xdJ64-0006v1-0x <= fifo@example.com U=mwuser2 P=local S=527 "
      "T=\"Hello\" for alice@example.org\n");
  ASSERT_TRUE(sb.WaitForRows(1, 20s)) << sb.ServiceLog();
  EXPECT_EQ(sb.Query("SELECT sender FROM emailreports"), (Rows{{"fifo@example.com"}}));
  EXPECT_TRUE(sb.Running());
  EXPECT_EQ(sb.Stderr(), "");
}

}  // namespace
}  // namespace mw::testing
