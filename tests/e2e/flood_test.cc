// A flood of forged findings against the real service: 10,000 stretches of forged log
// lines (a directory line without its tail, a fake arrival of a victim's login, the
// stampless tail), then one real authenticated sender over the minute threshold. The
// real finding's action and alert must come although 10,000 findings were made before
// it, and the database must stay a handful of rows. The seconds it took are printed as
// a figure, never asserted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "platform/executables.h"
#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kForged = 10'000;
constexpr char kStamp[] = "2026-12-15 03:21:00 ";

std::string FakeArrival(int i) {
  char id[32];
  snprintf(id, sizeof id, "1x%04d-%06d-0f", i % 10000, i);
  return std::string(kStamp) + id +
         " <= victim@example.com H=(pc) [192.0.2.10]:4711 P=esmtpsa "
         "A=dovecot_login:victim@example.com S=1 T=\"x\" for b@example.org";
}

// What Exim writes for `sendmail -bs` run in /home/mallory/<name>: the directory line, the
// fake arrival the name holds, and Exim's own tail after the name's last line feed.
std::string ForgedStretches() {
  std::string text;
  for (int i = 0; i < kForged; ++i) {
    text += std::string(kStamp) + "cwd=/home/mallory/f" + std::to_string(i) + "\n" +
            FakeArrival(i) + "\nx 2 args: /usr/sbin/sendmail -bs\n";
  }
  return text;
}

std::string RealSender() {
  std::string text;
  for (int i = 0; i < 10; ++i) {
    text += std::string(kStamp) + "1xdJ64-0006v2-0" + std::to_string(i) +
            " <= real@example.com H=(pc) [192.0.2.10]:4711 P=esmtpsa "
            "A=dovecot_login:real@example.com S=1 T=\"x\" for b@example.org\n";
  }
  return text;
}

TEST(FloodE2ETest, ForgedFindingsNeverBuryTheRealOne) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  // Each alert document as one line of /opt/alerts.
  const std::string notify = sb.OptDir() + "/notify";
  std::ofstream(notify) << "#!/bin/sh\ntr -d '\\n' >> /opt/alerts\necho >> /opt/alerts\n";
  ASSERT_EQ(::chmod(notify.c_str(), 0755), 0);
  // An Exim that refuses every queue command, over each binary the service would run: the
  // hold is tried and fails, which is all the figure needs (on a machine without Exim it
  // fails all the same).
  const std::string refusing = sb.OptDir() + "/exim-refuses";
  std::ofstream(refusing) << "#!/bin/sh\necho 'exim: permission denied'\nexit 1\n";
  ASSERT_EQ(::chmod(refusing.c_str(), 0755), 0);
  SandboxOptions options;
  // The customer's directories, their names holding the fake lines: the parser proves
  // each stretch forged by the name on disk.
  const std::string home = sb.OptDir() + "/home";
  for (int i = 0; i < kForged; ++i) {
    fs::create_directories(home + "/mallory/f" + std::to_string(i) + "\n" + FakeArrival(i) + "\nx");
  }
  options.binds.emplace_back(home, "/home");
  std::set<std::string> binaries;
  for (const std::string& candidate : kEximBinaryCandidates) {
    std::error_code ec;
    const fs::path real = fs::canonical(candidate, ec);
    if (!ec) binaries.insert(real.string());
  }
  for (const std::string& binary : binaries) options.binds.emplace_back(refusing, binary);
  sb.WriteConfig(R"({"min_threshold": 10, "actions": {"authenticated": "hold"},
                     "alerts": {"command": ["/opt/notify"]}})");
  sb.AppendEximLog("");
  sb.Start(options);
  ASSERT_TRUE(sb.WaitForLog("[Actions] Acting on findings stored after row 0", 10s))
      << sb.ServiceLog();
  ASSERT_TRUE(sb.WaitForLog("Alerts on: command /opt/notify", 10s)) << sb.ServiceLog();

  const auto start = std::chrono::steady_clock::now();
  sb.AppendEximLog(ForgedStretches() + RealSender());
  // The real sender's row and its action.
  std::string action;
  const auto deadline = start + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    const Rows rows = sb.Query(
        "SELECT action FROM emailreports WHERE sender = 'real@example.com' AND action IS NOT "
        "NULL");
    if (!rows.empty()) {
      action = rows[0].at(0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const double acted =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(action.substr(0, 13), "hold failed: ") << sb.ServiceLog().substr(0, 4000);
  ASSERT_TRUE(sb.WaitForLog("[LogMon] Forged log lines", 60s, kForged)) << "not all forged";
  std::string alerts;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(sb.OptDir() + "/alerts");
    alerts.assign(std::istreambuf_iterator<char>(in), {});
    if (alerts.find("\"sender\":\"real@example.com\"") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  const double alerted =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(alerts.find("\"sender\":\"real@example.com\""), std::string::npos) << alerts;

  // The class's first 20 forged rows, the real one; the 9,980 other forged findings are
  // one count, stored when the service stops.
  sb.Signal(SIGTERM);
  EXPECT_EQ(sb.WaitExit(20s), 0);
  Rows want(20, {"forged_log_lines", "", "directory name holds line feeds"});
  want.push_back({"authenticated", "real@example.com", ""});
  want.push_back({"forged_log_lines", "", "Folded: 9980 more findings of this class in 10 min"});
  EXPECT_EQ(sb.Query("SELECT kind, sender, remarks FROM emailreports ORDER BY id"), want)
      << sb.ServiceLog().substr(0, 4000);
  int alert_count = 0;
  for (char c : alerts) alert_count += c == '\n';
  EXPECT_LE(alert_count, 3) << alerts;
  std::error_code ec;
  const auto wal = fs::file_size(sb.EventDbPath() + "-wal", ec);
  const auto size = fs::file_size(sb.EventDbPath()) + (ec ? 0 : wal);
  std::cout << "[ figure ] " << kForged << " forged findings, then the real one: acted on after "
            << acted << " s, alerted after " << alerted << " s; " << alert_count
            << " alerts; database " << size << " bytes\n";
}

}  // namespace
}  // namespace mw::testing
