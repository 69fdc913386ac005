// Alerts of the real binary: a webhook received by an HTTP server of the test on
// loopback and a command that writes what it gets to a file; each down, then up, and
// the service restarted in between: every alert arrives exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/db_rows.h"
#include "support/http_sink.h"
#include "support/prom_text.h"
#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One authenticated arrival of `login`; with min_threshold 1 each is a finding, and each
// login is a sender of its own (so each alert goes out at once).
std::string AuthLine(const std::string& login, int n) {
  return "2026-12-15 03:21:00 1xdJ64-0006v1-" + std::to_string(100 + n) + " <= " + login +
         " H=(pc) [192.0.2.10]:4711 P=esmtpsa A=dovecot_login:" + login +
         " S=1 T=\"x\" for b@example.org\n";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The row ids of each alert document, one document a line.
std::vector<std::vector<int64_t>> AlertIds(const std::vector<std::string>& docs) {
  std::vector<std::vector<int64_t>> out;
  for (const std::string& d : docs) {
    nlohmann::json doc = nlohmann::json::parse(d, nullptr, false);
    std::vector<int64_t> ids;
    if (doc.is_object()) {
      for (const auto& f : doc["findings"]) ids.push_back(f["id"].get<int64_t>());
    }
    out.push_back(ids);
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// A scrape of the service's metrics with curl, parsed.
PromExposition Scrape(const std::string& port) {
  std::string text;
  const std::string command = "curl -sS --max-time 5 http://127.0.0.1:" + port + "/metrics";
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
  }
  return ParsePromText(text);
}

std::vector<std::string> Bodies(const HttpSink& sink) {
  std::vector<std::string> out;
  for (const HttpSink::Request& r : sink.Accepted()) out.push_back(r.body);
  return out;
}

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(AlertsE2ETest, DownThenUpEveryAlertOnceAlsoAcrossARestart) {
  MW_SKIP_UNLESS_E2E();
  HttpSink sink;
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  // The command fails while /opt/cmd-down exists; it appends each document it gets.
  const std::string script = sb.OptDir() + "/notify";
  std::ofstream(script) << "#!/bin/sh\n"
                           "[ -e /opt/cmd-down ] && { echo 'queue unavailable'; exit 75; }\n"
                           "cat >> /opt/cmd.out\n";
  ::chmod(script.c_str(), 0755);
  std::ofstream(sb.OptDir() + "/cmd-down") << "";
  // The metrics listener on loopback, at a port of this process's own.
  const std::string metrics_port = std::to_string(20000 + ::getpid() % 20000);
  sb.WriteConfig(R"({"hourly_threshold": 1000000, "min_threshold": 1, "alerts": {
      "webhook_url": ")" +
                 sink.Url() + R"(", "command": ["/opt/notify", "--flag"]},
      "metrics_listen": "127.0.0.1:)" +
                 metrics_port + R"("})");
  sb.AppendEximLog("");
  sink.SetDown(true);
  sb.Start();
  ASSERT_TRUE(sb.WaitForLog("Alerts on: webhook http://127.0.0.1:", 10s)) << sb.ServiceLog();
  sb.AppendEximLog(AuthLine("u1@example.com", 1) + AuthLine("u2@example.com", 2));
  ASSERT_TRUE(sb.WaitForRows(2, 10s)) << sb.ServiceLog();
  ASSERT_TRUE(sb.WaitForLog("Alert delivery failed: webhook http://127.0.0.1:", 10s));
  ASSERT_TRUE(
      sb.WaitForLog("Alert delivery failed: command /opt/notify: exit 75: queue "
                    "unavailable; next attempt in 2 s (2 alerts waiting)",
                    10s))
      << sb.ServiceLog();

  // Stopped while both are down: what waits stays in the database.
  sb.Signal(SIGTERM);
  ASSERT_EQ(sb.WaitExit(10s), 0);
  sink.SetDown(false);
  fs::remove(sb.OptDir() + "/cmd-down");
  sb.Start();
  ASSERT_TRUE(sb.WaitForLog("Alerts on: webhook", 10s, 2)) << sb.ServiceLog();
  sb.AppendEximLog(AuthLine("u3@example.com", 3));
  ASSERT_TRUE(sb.WaitForRows(3, 10s)) << sb.ServiceLog();
  const std::vector<std::vector<int64_t>> want = {{1}, {2}, {3}};
  EXPECT_TRUE(WaitFor([&] { return Bodies(sink).size() >= 3; }, 10s)) << sb.ServiceLog();
  EXPECT_TRUE(WaitFor([&] { return Lines(ReadFile(sb.OptDir() + "/cmd.out")).size() >= 3; }, 10s));

  // Down and up again while running: the recovery is logged, nothing repeats.
  ASSERT_TRUE(WaitFor([&] { return Bodies(sink).size() >= 3; }, 10s));
  sink.SetDown(true);
  sb.AppendEximLog(AuthLine("u4@example.com", 4));
  ASSERT_TRUE(sb.WaitForLog("Alert delivery failed: webhook", 10s, 2)) << sb.ServiceLog();
  sink.SetDown(false);
  ASSERT_TRUE(sb.WaitForLog("Alert delivery recovered: webhook http://127.0.0.1:", 10s))
      << sb.ServiceLog();
  ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(sb.OptDir() + "/cmd.out")).size() >= 4; }, 10s));
  std::this_thread::sleep_for(1500ms);  // a pass or more after the last alert: nothing more

  const std::vector<std::vector<int64_t>> all = {{1}, {2}, {3}, {4}};
  EXPECT_EQ(AlertIds(Bodies(sink)), all);
  EXPECT_EQ(AlertIds(Lines(ReadFile(sb.OptDir() + "/cmd.out"))), all);
  const HttpSink::Request first = sink.Accepted().front();
  EXPECT_NE(first.head.find("POST /hook HTTP/1.1"), std::string::npos) << first.head;
  EXPECT_NE(first.head.find("Content-Type: application/json"), std::string::npos);
  nlohmann::json doc = nlohmann::json::parse(first.body);
  EXPECT_EQ(doc["kind"], "authenticated");
  EXPECT_EQ(doc["sender"], "u1@example.com");
  EXPECT_EQ(doc["findings"][0]["authsender"], "dovecot_login:u1@example.com");
  EXPECT_EQ(doc["findings"][0]["action"], nullptr);
  // The table of the findings is as it always was.
  EXPECT_EQ(sb.Query("SELECT count(*) FROM emailreports WHERE action IS NULL"), (Rows{{"4"}}));
  EXPECT_EQ(sb.Query("SELECT channel, id FROM alert_delivery ORDER BY channel"),
            (Rows{{"command", "4"}, {"webhook", "4"}}));

  // The counters of the run since the restart: four alerts accepted on each channel, and
  // the web hook's attempts that failed while it was down.
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const PromExposition m = Scrape(metrics_port);
  ASSERT_TRUE(m.errors.empty()) << m.errors[0];
  EXPECT_EQ(m.Value("mailwarden_alerts_sent_total", {{"channel", "webhook"}}), 4);
  EXPECT_EQ(m.Value("mailwarden_alerts_sent_total", {{"channel", "command"}}), 4);
  EXPECT_GE(m.Value("mailwarden_alerts_failed_total", {{"channel", "webhook"}}).value_or(0), 1);
  EXPECT_EQ(m.Value("mailwarden_alerts_failed_total", {{"channel", "command"}}), 0);
  EXPECT_FALSE(m.Value("mailwarden_alerts_sent_total", {{"channel", "email"}}).has_value());
  EXPECT_EQ(m.Value("mailwarden_actions_total", {{"action", "held"}}), 0);
}

// How often `needle` occurs in `text`.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A backup moved over the database while the service runs: the writer gives the new
// findings the ids 2 and 3 again; each is alerted and acted on once, and none of the
// rows handled before the restore again.
TEST(AlertsE2ETest, ABackupMovedOverTheDatabaseGetsItsNewRowsHandledOnce) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  const std::string script = sb.OptDir() + "/notify";
  std::ofstream(script) << "#!/bin/sh\ncat >> /opt/cmd.out\n";
  ::chmod(script.c_str(), 0755);
  sb.WriteConfig(R"({"hourly_threshold": 1000000, "min_threshold": 1,
      "alerts": {"command": ["/opt/notify"]},
      "actions": {"authenticated": "command", "command": ["/opt/notify"], "dry_run": true}})");
  sb.AppendEximLog("");
  sb.Start();
  ASSERT_TRUE(sb.WaitForLog("Alerts on: command", 10s)) << sb.ServiceLog();
  ASSERT_TRUE(sb.WaitForLog("[Actions] Acting on findings stored after row 0", 10s))
      << sb.ServiceLog();
  sb.AppendEximLog(AuthLine("u1@example.com", 1));
  ASSERT_TRUE(sb.WaitForLog("authenticated u1@example.com (row 1)", 10s)) << sb.ServiceLog();
  ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(sb.OptDir() + "/cmd.out")).size() >= 1; }, 10s));
  // The backup is taken once both marks say row 1 was handled (each is saved after its
  // alert or action).
  ASSERT_TRUE(WaitFor(
      [&] {
        return sb.Query(
                   "SELECT count(*) FROM alert_delivery WHERE id = 1 AND channel IN "
                   "('command', 'actions')") == ServiceSandbox::Rows{{"2"}};
      },
      10s))
      << sb.Query("SELECT channel, id FROM alert_delivery").size();
  const std::string backup = sb.OptDir() + "/mailwarden/app/data/backup.db";
  ASSERT_TRUE(BackUpDatabase(sb.EventDbPath(), backup).ok());

  sb.AppendEximLog(AuthLine("u2@example.com", 2) + AuthLine("u3@example.com", 3));
  ASSERT_TRUE(sb.WaitForLog("authenticated u3@example.com (row 3)", 10s)) << sb.ServiceLog();
  ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(sb.OptDir() + "/cmd.out")).size() >= 3; }, 10s));

  ASSERT_EQ(::rename(backup.c_str(), sb.EventDbPath().c_str()), 0);
  sb.AppendEximLog(AuthLine("u4@example.com", 4) + AuthLine("u5@example.com", 5));
  ASSERT_TRUE(sb.WaitForLog("authenticated u5@example.com (row 3)", 10s)) << sb.ServiceLog();
  ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(sb.OptDir() + "/cmd.out")).size() >= 5; }, 10s));
  std::this_thread::sleep_for(1500ms);  // a pass or more after the last alert: nothing more

  const std::string log = sb.ServiceLog();
  EXPECT_NE(log.find("Event database /opt/mailwarden/app/data/daz_events.db was replaced or "
                     "deleted: reopened it"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Alerts: event database /opt/mailwarden/app/data/daz_events.db was "
                     "replaced; command goes on after row 1 of the new file (0 findings read "
                     "from the old file not delivered)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Actions] Event database /opt/mailwarden/app/data/daz_events.db was "
                     "replaced: acting on findings stored after row 1 of the new file"),
            std::string::npos)
      << log;
  std::vector<std::string> alerted;
  for (const std::string& line : Lines(ReadFile(sb.OptDir() + "/cmd.out"))) {
    nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_object()) alerted.push_back(doc["sender"].get<std::string>());
  }
  EXPECT_EQ(alerted, (std::vector<std::string>{"u1@example.com", "u2@example.com", "u3@example.com",
                                               "u4@example.com", "u5@example.com"}));
  for (const char* login : {"u1", "u2", "u3", "u4", "u5"}) {
    EXPECT_EQ(Count(log, std::string(" on authenticated ") + login + "@example.com (row "), 1)
        << login << "\n"
        << log;
  }
  EXPECT_EQ(sb.Query("SELECT id, sender FROM emailreports ORDER BY id"),
            (Rows{{"1", "u1@example.com"}, {"2", "u4@example.com"}, {"3", "u5@example.com"}}));
  EXPECT_EQ(sb.Query("SELECT channel, id FROM alert_delivery ORDER BY channel"),
            (Rows{{"actions", "3"}, {"command", "3"}}));
}

TEST(AlertsE2ETest, WithoutChannelsNothingChangesAndCredentialsAreNeverLogged) {
  MW_SKIP_UNLESS_E2E();
  HttpSink sink;
  sink.SetDown(true);
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  sb.WriteConfig(
      R"({"min_threshold": 1, "alerts": {"webhook_url": "http://user:s3cret@127.0.0.1:)" +
      std::to_string(sink.port()) + R"(/k/s3cret-path"}})");
  sb.AppendEximLog("");
  sb.Start();
  ASSERT_TRUE(sb.WaitForLog("Alerts on: webhook", 10s)) << sb.ServiceLog();
  sb.AppendEximLog(AuthLine("u1@example.com", 1));
  ASSERT_TRUE(sb.WaitForLog("Alert delivery failed: webhook", 10s)) << sb.ServiceLog();
  sb.Signal(SIGHUP);
  ASSERT_TRUE(sb.WaitForLog("Configuration reloaded", 10s));
  const std::string log = sb.ServiceLog();
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_NE(log.find("Alert delivery failed: webhook http://127.0.0.1:" +
                     std::to_string(sink.port()) + ": HTTP 503; next attempt in 2 s"),
            std::string::npos)
      << log;
  sb.Signal(SIGTERM);
  ASSERT_EQ(sb.WaitExit(10s), 0);

  // No "alerts" key: no record, no table.
  ServiceSandbox plain;
  plain.MakeServiceDirs();
  plain.WriteConfig(R"({"min_threshold": 1})");
  plain.AppendEximLog("");
  plain.Start();
  ASSERT_TRUE(plain.WaitForLog("Watching", 10s));
  plain.AppendEximLog(AuthLine("u1@example.com", 1));
  ASSERT_TRUE(plain.WaitForRows(1, 10s));
  EXPECT_EQ(plain.ServiceLog().find("Alerts on"), std::string::npos) << plain.ServiceLog();
  EXPECT_EQ(plain.ServiceLog().find("Alert delivery"), std::string::npos);
  EXPECT_EQ(plain.Query("SELECT count(*) FROM sqlite_master WHERE name = 'alert_delivery'"),
            (Rows{{"0"}}));
}

}  // namespace
}  // namespace mw::testing
