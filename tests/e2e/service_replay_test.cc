// The live service catching up on a log and `replay` of the same log store the same
// findings, row by row: both run the one LinePipeline, on the one clock policy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "commands/replay_command.h"
#include "config/load_config.h"
#include "finding/finding_sink.h"
#include "support/exim_log_gen.h"
#include "support/service_sandbox.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

using testing::ServiceSandbox;

// The stored columns of each finding, in the order of the query below; NULL as "NULL".
class RowsOfFindings final : public FindingSink {
 public:
  void SaveDB(const Finding& f) override {
    rows.push_back({f.time, f.reference_id, f.source, f.sender, f.cwd, f.authsender, f.timeinterval,
                    f.remarks, f.transaction_log, "NULL", std::string(FindingKindName(f.kind)),
                    f.account.empty() ? "NULL" : f.account, f.uid ? std::to_string(*f.uid) : "NULL",
                    f.submitter.empty() ? "NULL" : f.submitter});
  }
  std::string ReportInterval() const override { return "1 Hour"; }
  testing::Rows rows;
};

TEST(ServiceReplayE2ETest, ACatchUpStoresTheRowsAReplayFinds) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  sb.WriteConfig("{}");
  // A day of a busy shared server's log (heavy senders, scripts with and without their
  // directory lines, bounces, sweeps due every ten minutes of it), read in one catch-up.
  const std::vector<std::string> lines = testing::EximLogGenerator(5).Lines(60000);
  // Among them, for a few seconds, a script of the system account `daemon` in a
  // directory of its own that exists on this host, each of its directory lines beside
  // one of a customer's directory that does not: which line its arrival takes depends on
  // the owners looked up, so a replay that looked up none (or other ones) pairs them
  // otherwise and finds another row.
  testing::TempDir owned("mw-service-replay");
  ASSERT_EQ(::chown(owned.path().c_str(), 1, 1), 0);
  std::string log;
  for (size_t i = 0; i < lines.size(); ++i) {
    log += lines[i] + "\n";
    constexpr size_t kFrom = 30000;
    if (i < kFrom || i >= kFrom + 3 * 12 || (i - kFrom) % 3 != 0) continue;
    const std::string stamp = lines[i].substr(0, 20);
    const std::string n = std::to_string(10 + (i - kFrom) / 3);
    log += stamp + "cwd=/home/cust9/public_html 3 args: /usr/sbin/sendmail -t -i\n" + stamp +
           "cwd=" + owned.path() + " 3 args: /usr/sbin/sendmail -t -i\n" + stamp +
           "1xeAA0-0000Dm-" + n + " <= daemon@server.example.com U=daemon P=local S=500 id=d" + n +
           "@server.example.com T=\"run\" for r" + n + "@remote.example\n";
  }
  ASSERT_EQ(lines[30000].substr(0, 16), lines[30000 + 36].substr(0, 16)) << "one minute";
  // Then a directory name carrying a fake arrival stamped a second later, with genuine
  // arrivals of one login in the stretch's reach after it: a replay that decided the
  // stretch when the log's time moved on counted them; nothing in the reach counts.
  ASSERT_LT(lines.back().substr(0, 19), "2026-12-15 23:50:00");
  const auto arrival = [](int n) {
    return "2026-12-15 23:50:" + std::to_string(10 + n) + " 1xdXh7-0002sX-" +
           std::to_string(10 + n) +
           " <= v@victim.example H=(x) [192.0.2.10]:4000 P=esmtpa "
           "A=dovecot_login:v@victim.example S=400 id=m/" +
           std::to_string(n) + " T=\"hi\" for r@remote.example\n";
  };
  log += "2026-12-15 23:50:00 cwd=/home/nobody/d\n" + arrival(0).substr(0, arrival(0).size() - 1) +
         " 3 args: /usr/sbin/sendmail -t\n";
  for (int n = 1; n <= 12; ++n) log += arrival(n);
  sb.AppendEximLog(log);
  struct stat st {};
  ASSERT_EQ(::stat(sb.EximLogPath().c_str(), &st), 0);
  {
    std::ofstream offset(sb.OptDir() + "/mailwarden/app/data/log_offset");
    offset << "log /var/log/exim_mainlog\ndev " << st.st_dev << "\nino " << st.st_ino
           << "\noffset 0\n";
  }

  RowsOfFindings replayed;
  OutputBuffer out;
  {
    Replayer replayer(std::make_shared<const Config>(DecodeConfig("{}").value()),
                      ReplayFormat::kText, out, ReplayInput::kEximLog, &replayed);
    ASSERT_TRUE(replayer.ReplayFile(sb.EximLogPath()).ok());
    replayer.Finish();
  }
  ASSERT_GT(replayed.rows.size(), 20u) << "a log that finds nothing proves nothing";

  sb.Start();
  // The service has read it all once it saves the position at the log's end.
  const std::string at_end = "offset " + std::to_string(st.st_size) + "\n";
  ASSERT_TRUE(sb.WaitForLog("Watching /var/log/exim_mainlog", std::chrono::seconds(10)));
  ASSERT_TRUE(sb.WaitForRows(static_cast<int>(replayed.rows.size()), std::chrono::seconds(60)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string saved;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(sb.OptDir() + "/mailwarden/app/data/log_offset");
    saved.assign(std::istreambuf_iterator<char>(in), {});
    if (saved.ends_with(at_end)) break;
    sb.WaitForLog("never written", std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(saved.ends_with(at_end)) << saved;
  sb.Kill();
  EXPECT_EQ(
      sb.Query("SELECT time, reference_id, source, sender, cwd, authsender, timeinterval, "
               "remarks, transaction_log, action, kind, account, uid, submitter FROM emailreports "
               "ORDER BY id"),
      replayed.rows);
  bool daemons = false;
  for (const std::vector<std::string>& row : replayed.rows) {
    daemons = daemons || (row[4] == owned.path() && row[12] == "1");
  }
  EXPECT_TRUE(daemons) << "no row of the owned directory: the case is not made";
}

}  // namespace
}  // namespace mw
