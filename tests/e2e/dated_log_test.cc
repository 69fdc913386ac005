// The real binary on a dated Exim log ("exim_log": Exim's log_file_path with %D): it
// follows the newest file, moves on to the next date's file when Exim creates it without
// losing the lines still written to the old one, and resumes across a date change.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;

// Each arrival of a new local-relay sender is one row.
constexpr char kConfig[] =
    R"({"hourly_threshold": 1000000, "min_threshold": 1, "exim_log": "/var/log/exim/%slog-%D"})";

std::string ArrivalLines(int from, int to) {
  std::string text;
  for (int n = from; n < to; ++n) {
    char id[32];
    snprintf(id, sizeof id, "1x%04d-%06d-0x", n % 10000, n);
    text += std::string("2026-12-15 03:21:00 ") + id + " <= s" + std::to_string(n) +
            "@example.com U=mwuser2 P=local S=527 id=" + std::to_string(n) +
            "@example.com T=\"Hello\" for alice@example.org\n";
  }
  return text;
}

void AppendTo(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

std::vector<std::string> StoredSenders(const ServiceSandbox& sb) {
  std::vector<std::string> senders;
  for (auto& row : sb.Query("SELECT sender FROM emailreports ORDER BY id")) {
    senders.push_back(row[0]);
  }
  return senders;
}

// Exactly the senders of lines [from, to), each once, in that order.
void ExpectRowsFor(const ServiceSandbox& sb, int from, int to) {
  std::vector<std::string> want;
  for (int n = from; n < to; ++n) want.push_back("s" + std::to_string(n) + "@example.com");
  ASSERT_TRUE(sb.WaitForRows(static_cast<int>(want.size()), 20s))
      << StoredSenders(sb).size() << " rows\n"
      << sb.ServiceLog().substr(0, 4000);
  std::this_thread::sleep_for(200ms);  // nothing more arrives
  EXPECT_EQ(StoredSenders(sb), want);
}

TEST(DatedLogE2ETest, FollowsTheNewestFileAcrossADateChangeAndARestart) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  sb.WriteConfig(kConfig);
  const std::string host_dir = sb.VarLogDir() + "/exim";
  std::filesystem::create_directory(host_dir);
  // The service starts in the early hours: yesterday's file is the newest, today's is made
  // by Exim's first write of the day. (The names, not the clock, say which is later.)
  const WallTime now = SystemClock().WallNow();
  const std::string yesterday = "mainlog-" + std::to_string(LocalDateNumber(now - 24h));
  const std::string today = "mainlog-" + std::to_string(LocalDateNumber(now));
  const std::string tomorrow = "mainlog-" + std::to_string(LocalDateNumber(now + 24h));
  AppendTo(host_dir + "/mainlog-20000101", ArrivalLines(900, 901));  // an old day's
  AppendTo(host_dir + "/" + yesterday, ArrivalLines(0, 3));

  sb.Start();
  ASSERT_TRUE(sb.WaitForLog("Watching /var/log/exim/" + yesterday + " (Starting offset: " +
                                std::to_string(ArrivalLines(0, 3).size()) + ")...\n",
                            10s))
      << sb.ServiceLog() << sb.Stderr();
  EXPECT_EQ(CountOf(sb.ServiceLog(), "Parser Started. Log: /var/log/exim/" + yesterday + " |"), 1);
  AppendTo(host_dir + "/" + yesterday, ArrivalLines(3, 5));
  ExpectRowsFor(sb, 3, 5);

  // Exim's first write of the new date creates its file; a delivery process that opened
  // yesterday's file before midnight still appends to it afterwards.
  AppendTo(host_dir + "/" + today, ArrivalLines(5, 8));
  ASSERT_TRUE(sb.WaitForLog("Exim moved on to /var/log/exim/" + today + " for a new date; " +
                                "/var/log/exim/" + yesterday + " is read beside it until quiet\n",
                            10s))
      << sb.ServiceLog();
  AppendTo(host_dir + "/" + yesterday, ArrivalLines(8, 10));
  AppendTo(host_dir + "/" + today, ArrivalLines(10, 12));
  ASSERT_TRUE(sb.WaitForRows(12 - 3, 20s)) << sb.ServiceLog();
  std::this_thread::sleep_for(1500ms);  // the position is saved at most once a second
  {
    std::vector<std::string> senders = StoredSenders(sb);
    std::sort(senders.begin(), senders.end());
    std::vector<std::string> want;
    for (int n = 3; n < 12; ++n) want.push_back("s" + std::to_string(n) + "@example.com");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(senders, want);  // each once; the two files' lines interleave by arrival
  }

  // `check` shows the setting and the file it resolves to now.
  const CommandRun check = sb.Run({"check"});
  EXPECT_NE(check.out.find("Exim log (exim_log /var/log/exim/mainlog-%D (the newest file of "
                           "the pattern)):\n  today's file: /var/log/exim/" +
                           today + "\n  /var/log/exim/" + today + ": found, "),
            std::string::npos)
      << check.out;

  // Stopped over the next date change: the rest of today's file, then tomorrow's.
  sb.Signal(SIGTERM);
  ASSERT_TRUE(sb.WaitExit(10s).has_value());
  AppendTo(host_dir + "/" + today, ArrivalLines(12, 14));
  AppendTo(host_dir + "/" + tomorrow, ArrivalLines(14, 16));
  sb.Start();
  ASSERT_TRUE(sb.WaitForRows(16 - 3, 20s)) << sb.ServiceLog();
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> senders = StoredSenders(sb);
  ASSERT_EQ(senders.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(senders.begin() + 9, senders.end()),
            (std::vector<std::string>{"s12@example.com", "s13@example.com", "s14@example.com",
                                      "s15@example.com"}));
  EXPECT_EQ(CountOf(sb.ServiceLog(),
                    "The date changed while stopped: reading the rest of "
                    "/var/log/exim/" +
                        today + " from offset "),
            1)
      << sb.ServiceLog();
  std::ifstream saved(std::filesystem::path(sb.EventDbPath()).parent_path() / "log_offset");
  std::string first;
  std::getline(saved, first);
  EXPECT_EQ(first, "log /var/log/exim/mainlog-%D");
  sb.Signal(SIGTERM);
  ASSERT_TRUE(sb.WaitExit(10s).has_value());
  EXPECT_EQ(sb.Stderr(), "");
}

}  // namespace
}  // namespace mw::testing
