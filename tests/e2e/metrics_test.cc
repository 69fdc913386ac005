// The metrics listener end to end: the real service in a network namespace of the test's
// own, scraped with curl; every line of the exposition checked and the counts read back
// after lines that make a finding; only GET /metrics answered, and only on the address
// configured.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "support/prom_text.h"
#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;

// Runs a command through the shell; its standard output, and its status in `status`.
std::string Capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// A namespace with loopback up and a second address (192.0.2.10 on a veth pair whose both
// ends stay inside it).
class MetricsNet {
 public:
  MetricsNet() : name("mwmet-" + std::to_string(::getpid() % 100000)) {
    Sh("ip netns del " + name + " >/dev/null 2>&1");
    ok = Sh("ip netns add " + name + " && ip -n " + name + " link set lo up && ip -n " + name +
            " link add mwm0 type veth peer name mwm1 && ip -n " + name +
            " addr add 192.0.2.10/24 dev mwm0 && ip -n " + name + " link set mwm0 up && ip -n " +
            name + " link set mwm1 up") == 0;
  }
  ~MetricsNet() { Sh("ip netns del " + name + " >/dev/null 2>&1"); }
  std::string Exec(const std::string& command) const {
    return "ip netns exec " + name + " " + command;
  }
  std::string name;
  bool ok = false;
};

std::string ScriptLines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "2026-12-15 03:21:00 cwd=/home/acct/public_html 3 args: /usr/sbin/sendmail -t -i\n";
    text += "2026-12-15 03:21:00 1xdJ64-0006v1-" + std::to_string(100 + i) +
            " <= acct@server.example U=acct P=local S=527 T=\"Newsletter\" for a@example.org\n";
  }
  return text;
}

TEST(MetricsE2ETest, ScrapedCountsFollowTheLogAndOnlyMetricsIsServed) {
  MW_SKIP_UNLESS_E2E();
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  MetricsNet net;
  ASSERT_TRUE(net.ok) << "could not set up the network namespace";
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  sb.WriteConfig(R"({"min_threshold": 3, "metrics_listen": "127.0.0.1:9469"})");
  sb.AppendEximLog("");
  sb.Start(SandboxOptions{.netns = net.name});
  ASSERT_TRUE(sb.WaitForLog("Watching ", 10s)) << sb.ServiceLog();
  ASSERT_TRUE(
      sb.WaitForLog("[Metrics] Serving Prometheus metrics at http://127.0.0.1:9469/metrics", 10s))
      << sb.ServiceLog();

  const std::string scrape = net.Exec("curl -sS --max-time 5 http://127.0.0.1:9469/metrics");
  PromExposition before = ParsePromText(Capture(scrape));
  ASSERT_TRUE(before.errors.empty()) << before.errors[0];
  EXPECT_EQ(before.Value("mailwarden_log_lines_read_total"), 0);
  EXPECT_EQ(before.Value("mailwarden_follower_lag_bytes"), 0);

  // Five messages of one script: ten lines, five arrivals, one finding at 3 a minute.
  const std::string lines = ScriptLines(5);
  sb.AppendEximLog(lines);
  ASSERT_TRUE(sb.WaitForRows(1, 10s));
  PromExposition after;
  for (int i = 0; i < 500; ++i) {
    after = ParsePromText(Capture(scrape));
    if (after.Value("mailwarden_log_lines_read_total") == 10) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(after.errors.empty()) << after.errors[0];
  EXPECT_EQ(after.Value("mailwarden_log_lines_read_total"), 10);
  EXPECT_EQ(after.Value("mailwarden_arrivals_total", {{"class", "local_script"}}), 5);
  EXPECT_EQ(after.Value("mailwarden_arrivals_total", {{"class", "authenticated"}}), 0);
  EXPECT_EQ(
      after.Value("mailwarden_findings_total", {{"class", "local_script"}, {"interval", "3/m"}}),
      1);
  EXPECT_EQ(after.Sum("mailwarden_findings_total"), 1);
  EXPECT_EQ(after.Value("mailwarden_database_errors_total"), 0);
  EXPECT_EQ(after.Value("mailwarden_follower_lag_bytes"), 0);
  EXPECT_EQ(after.types.at("mailwarden_findings_total"), "counter");

  // A read of more lines than the follower counts at once: every line counted once.
  std::string many;
  for (int i = 0; i < 5000; ++i) {
    many += fmt::format("2026-12-15 03:21:00 Start queue run: pid={}\n", 1000 + i);
  }
  sb.AppendEximLog(many);
  for (int i = 0; i < 500; ++i) {
    after = ParsePromText(Capture(scrape));
    if (after.Value("mailwarden_log_lines_read_total") >= 5010) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(after.Value("mailwarden_log_lines_read_total"), 5010);

  // Only GET /metrics.
  const std::string code = net.Exec("curl -s -o /dev/null -w '%{http_code}' --max-time 5 ");
  EXPECT_EQ(Capture(code + "http://127.0.0.1:9469/"), "404");
  EXPECT_EQ(Capture(code + "http://127.0.0.1:9469/metrics/../etc/passwd --path-as-is"), "404");
  EXPECT_EQ(Capture(code + "-X POST http://127.0.0.1:9469/metrics"), "405");
  // Only the address configured: the namespace's other address refuses the connection.
  int status = 0;
  Capture(net.Exec("curl -s -o /dev/null --max-time 5 http://192.0.2.10:9469/metrics"), &status);
  EXPECT_EQ(status, 7) << "curl: connection refused expected";
  EXPECT_EQ(Capture(net.Exec("ss -Hltn")).find("192.0.2.10"), std::string::npos);
  EXPECT_NE(Capture(net.Exec("ss -Hltn")).find("127.0.0.1:9469"), std::string::npos);

  // check shows the listener; a text that is no address stops the start.
  CommandRun check = sb.Run({"check"});
  EXPECT_NE(check.out.find("  metrics: http://127.0.0.1:9469/metrics\n"), std::string::npos)
      << check.out;
  sb.WriteConfig(R"({"metrics_listen": "localhost:9469"})");
  check = sb.Run({"check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("\"localhost\" is not a numeric IPv4 address"), std::string::npos)
      << check.out;
}

TEST(MetricsE2ETest, AnAddressThatCannotBeBoundLeavesTheServiceRunning) {
  MW_SKIP_UNLESS_E2E();
  MetricsNet net;
  ASSERT_TRUE(net.ok);
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  // 192.0.2.99 is not an address of the namespace.
  sb.WriteConfig(R"({"metrics_listen": "192.0.2.99:9469"})");
  sb.AppendEximLog("");
  sb.Start(SandboxOptions{.netns = net.name});
  ASSERT_TRUE(sb.WaitForLog("[Metrics] Could not listen on 192.0.2.99:9469: bind", 10s))
      << sb.ServiceLog();
  EXPECT_TRUE(sb.WaitForLog("Watching ", 10s));
  EXPECT_TRUE(sb.Running());
}

}  // namespace
}  // namespace mw::testing
