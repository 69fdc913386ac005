// Limits and whitelisted networks with the real binary: a newsletter under a raised
// limit makes no finding where the same volume from another sender does, a client in a
// whitelisted range is logged but not stored, check shows the limits, and a reload
// changes a limit while the counts stay.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;

int next_id = 0;

std::string MessageId() {
  char id[32];
  snprintf(id, sizeof id, "1xLim0-%06d-0a", ++next_id);
  return id;
}

// `n` local relay arrivals of `sender`.
std::string RelayLines(const std::string& sender, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "2026-12-15 03:21:00 " + MessageId() + " <= " + sender +
            " U=shop P=local S=527 T=\"December offers\" for a@example.org\n";
  }
  return text;
}

// `n` arrivals of an authenticated user from `address`.
std::string AuthLines(const std::string& login, const std::string& address, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "2026-12-15 03:21:00 " + MessageId() + " <= " + login + " H=(pc) [" + address +
            "]:4711 P=esmtpsa A=dovecot_login:" + login +
            " S=900 T=\"Invoice\" for b@example.org\n";
  }
  return text;
}

TEST(LimitsE2ETest, RaisedLimitAndWhitelistedRange) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  sb.WriteConfig(R"({"min_threshold": 10, "whitelist_ips": ["198.51.100.0/24"],
                     "limits": {"senders": {"news@shop.example": {"minute": 40}}}})");
  sb.AppendEximLog("");

  CommandRun check = sb.Run({"check"});
  EXPECT_NE(check.out.find("\n    senders \"news@shop.example\": 40/m\n"), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("  whitelist_ips: 127.0.0.1, 198.51.100.0/24, ::1\n"), std::string::npos)
      << check.out;

  sb.Start();
  ASSERT_TRUE(sb.WaitForLog("Watching /var/log/exim_mainlog (Starting offset: ", 10s))
      << sb.ServiceLog() << sb.Stderr();
  // The same twelve messages a minute from the newsletter and from another sender; an
  // authenticated user inside the whitelisted network, and then one outside it, whose
  // finding is the last line's.
  sb.AppendEximLog(RelayLines("news@shop.example", 12) + RelayLines("other@shop.example", 12) +
                   AuthLines("inside@shop.example", "198.51.100.7", 12) +
                   AuthLines("outside@shop.example", "203.0.113.9", 10));
  ASSERT_TRUE(sb.WaitForRows(2, 10s)) << sb.ServiceLog();
  EXPECT_EQ(sb.Query("SELECT source, sender, timeinterval FROM emailreports ORDER BY id"),
            (Rows{{"Local relay", "other@shop.example", "10/m"},
                  {"Authenticated User", "outside@shop.example", "10/m"}}));
  const std::string log = sb.ServiceLog();
  EXPECT_EQ(CountOf(log, "news@shop.example"), 0) << log;
  // Inside the network: the rate line, no row.
  EXPECT_EQ(CountOf(log, "High Sent Rate per minute inside@shop.example 10\n"), 1) << log;

  // The limit lowered to 14: two more newsletter messages in the same minute reach it.
  sb.WriteConfig(R"({"min_threshold": 10, "whitelist_ips": ["198.51.100.0/24"],
                     "limits": {"senders": {"news@shop.example": {"minute": 14}}}})");
  sb.Signal(SIGHUP);
  ASSERT_TRUE(sb.WaitForLog("Configuration reloaded (SIGHUP): limits changed\n", 10s))
      << sb.ServiceLog();
  sb.AppendEximLog(RelayLines("news@shop.example", 2));
  ASSERT_TRUE(sb.WaitForRows(3, 10s)) << sb.ServiceLog();
  EXPECT_EQ(sb.Query("SELECT sender, timeinterval FROM emailreports WHERE id = 3"),
            (Rows{{"news@shop.example", "14/m"}}));
  EXPECT_EQ(CountOf(sb.ServiceLog(), "High Sent Rate per Minute news@shop.example 14\n"), 1);
}

}  // namespace
}  // namespace mw::testing
