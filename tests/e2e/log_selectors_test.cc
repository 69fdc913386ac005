// The findings are the same under every log setting a hosting server runs, with Debian's
// real Exim: live and through `replay`. One lab serves every setting; Exim is restarted
// with each new configuration (some 0.2 s, where a new lab costs some 1.3 s), and the
// service starts afresh at the end of the log for each, with an empty database.
//
// Each setting gets the smallest traffic that gives findings with a minute threshold of
// 2: a local script sending twice from its directory, an authenticated SMTP user sending
// twice from the client namespace and, where the H= field or what stands between it and
// A= changes, a user sending twice from 127.0.0.1 (a record but no row: only a correctly
// read address makes that difference). Each setting also proves that Exim wrote what it
// is about, so a lab that ignored it cannot pass.
//
// Not in the table: +outgoing_port, which changes only the lines of deliveries to remote
// hosts, and the lab delivers nothing to one. Reverse lookups cannot confirm a name
// without DNS, so H= never carries one here (only the failure line shows).
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;
using Rows = ServiceSandbox::Rows;

const std::string kLab = std::string(MW_SOURCE_DIR) + "/tests/support/exim-lab";
const std::string kHome = "/home/mwlabweb/public_html";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Setting {
  const char* name;
  const char* env;     // for `exim-lab restart`
  bool directories;    // +arguments: a script is named by its directory
  bool loopback;       // H= or the fields up to A= change: the loopback user too
  const char* shows;   // Exim's log under this setting has a line matching this
  const char* hidden;  // ... and none matching this (empty: no such check)
  // The SMTP user's mail goes to the lab's mailbox: a delivery through a transport,
  // which the blackhole's deliveries have none of (F= and DT= are written for those).
  bool mailbox = false;
};

// The hosting set is +arguments +subject +received_recipients +incoming_port; each
// setting adds to it or replaces it.
const Setting kSettings[] = {
    {"Exim's default selector", "MWLAB_BASE_SELECTOR=", false, true,
     R"( \[192\.0\.2\.10\] P=esmtpa )", R"(cwd=| T=)"},
    {"+arguments +subject only", "MWLAB_BASE_SELECTOR='+arguments +subject'", true, true,
     R"( \[127\.0\.0\.1\] P=esmtpa .* T="Hello"$)", R"(\]:[0-9])"},
    {"reverse lookups", "MWLAB_HOST_LOOKUP=1", true, true,
     R"(^\S+ \S+ no host name found for IP address 192\.0\.2\.10$)", ""},
    {"reverse lookups, -host_lookup_failed",
     "MWLAB_HOST_LOOKUP=1 MWLAB_LOG_SELECTOR=-host_lookup_failed", true, true,
     R"( \[192\.0\.2\.10\]:[0-9]+ P=esmtpa )", "no host name found"},
    {"+sender_on_delivery", "MWLAB_LOG_SELECTOR=+sender_on_delivery", true, false,
     R"( => .* F=<mwlabuser@mwlab\.example> )", "", true},
    {"+smtp_connection", "MWLAB_LOG_SELECTOR=+smtp_connection", true, false,
     R"(SMTP connection from \(desktop\.customer\.example\) \[192\.0\.2\.10\]:[0-9]+ closed by QUIT)",
     ""},
    {"STARTTLS, +tls_peerdn", "MWLAB_TLS=1 MWLAB_LOG_SELECTOR=+tls_peerdn", true, true,
     R"( P=esmtpsa X=TLS\S+ CV=yes DN="O=Desk \\"A=dovecot_login:victim@mwlab\.example\\" U=root T=Free,CN=desktop customer" A=)",
     ""},
    {"+deliver_time", "MWLAB_LOG_SELECTOR=+deliver_time", true, false, R"( => .* DT=[0-9])", "",
     true},
    {"+queue_time +queue_time_overall", "MWLAB_LOG_SELECTOR='+queue_time +queue_time_overall'",
     true, false, R"( Completed QT=[0-9])", ""},
    {"+8bitmime", "MWLAB_LOG_SELECTOR=+8bitmime", true, false, R"( P=local S=[0-9]+ M8S=0 )", ""},
    {"+pid", "MWLAB_LOG_SELECTOR=+pid", true, false,
     R"(^\S+ \S+ \[[0-9]+\] cwd=/home/mwlabweb/public_html )", ""},
    {"+millisec", "MWLAB_LOG_SELECTOR=+millisec", true, false,
     R"(^\S+ [0-9:]{8}\.[0-9]{3} \S+ <= mwlabweb@)", ""},
    // A negative offset: "-0500" could be read as the start of a message ID.
    {"log_timezone", "MWLAB_LOG_TIMEZONE=1 MWLAB_TIMEZONE=America/New_York", true, false,
     R"(^\S+ [0-9:]{8} -0500 cwd=/home/mwlabweb/public_html )", ""},
    {"+all, STARTTLS", "MWLAB_LOG_SELECTOR=+all MWLAB_TLS=1", true, true,
     R"(^\S+ [0-9:]{8}\.[0-9]{3} \[[0-9]+\] \S+ <= mwlabuser@mwlab\.example H=\S+ \S+ I=\[192\.0\.2\.1\]:25 P=esmtpsa L\.- .* RT=\S+ id=\S+ T="Hello" from <mwlabuser@mwlab\.example> for )",
     ""},
    {"+all -pid -millisec", "MWLAB_LOG_SELECTOR='+all -pid -millisec'", true, true,
     R"(^\S+ [0-9:]{8} \S+ <= mwlabweb@\S+ U=mwlabweb P=local S=[0-9]+ M8S=0 RT=\S+ id\*=)", ""},
    {"+all, log_timezone",
     "MWLAB_LOG_SELECTOR=+all MWLAB_LOG_TIMEZONE=1 MWLAB_TIMEZONE=Europe/Berlin", true, true,
     R"(^\S+ [0-9:]{8}\.[0-9]{3} \+0100 \[[0-9]+\] \S+ <= )", ""},
};

// The row a finding on this arrival line stores. The message ID and the sender are
// read around " <= ", whatever stands before the ID (milliseconds, an offset, a process
// number); the row's time is the stamp's date and time as Exim wrote them.
std::vector<std::string> Row(int id, const std::string& line, const std::string& source,
                             const std::string& cwd, const std::string& authsender) {
  const size_t flag = line.find(" <= ");
  const size_t id_begin = line.rfind(' ', flag - 1) + 1;
  const size_t sender_end = line.find(' ', flag + 4);
  return {std::to_string(id),
          line.substr(0, 19),
          line.substr(id_begin, flag - id_begin),
          source,
          line.substr(flag + 4, sender_end - flag - 4),
          cwd,
          authsender,
          "2/m",
          "",
          line,
          "NULL"};
}

class LogSelectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string r = E2ESkipReason(); !r.empty()) GTEST_SKIP() << r;
    if (::access("/usr/sbin/exim4", X_OK) != 0) {
      GTEST_SKIP() << "Debian's exim4-daemon-light is not installed";
    }
    if (Sh("command -v swaks >/dev/null && command -v openssl >/dev/null") != 0) {
      GTEST_SKIP() << "swaks or openssl is not installed";
    }
    lab_ = sb_.OptDir() + "/../lab";
    lab_up_ = true;
    ASSERT_EQ(Lab("up " + lab_ + " " + sb_.VarLogDir()), 0);
    ASSERT_EQ(Lab("start " + lab_), 0);
    sb_.MakeServiceDirs();
    sb_.WriteConfig(R"({"hourly_threshold": 1000, "min_threshold": 2})");
  }
  void TearDown() override {
    sb_.Kill();
    if (lab_up_) Lab("down " + lab_);
  }

  int Lab(const std::string& args, const std::string& env = "") {
    return Sh(env + " " + kLab + " " + args);
  }
  std::string SrvNetns() {
    std::ifstream f(lab_ + "/lab.env");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("SRV=", 0) == 0) return line.substr(4);
    }
    return "";
  }
  std::string EximLog() const { return sb_.VarLogDir() + "/exim_mainlog"; }

  // The service, started afresh at the log's end: no database, no saved position.
  void RestartService() {
    sb_.Kill();
    const std::string data = sb_.OptDir() + "/mailwarden/app/data/";
    for (const char* f :
         {"daz_events.db", "daz_events.db-wal", "daz_events.db-shm", "log_offset"}) {
      std::filesystem::remove(data + f);
    }
    std::filesystem::remove(sb_.ServiceLogPath());
    offset_ = std::filesystem::file_size(EximLog());
    sb_.Start({.netns = SrvNetns(), .binds = {{lab_ + "/home", "/home"}}});
    ASSERT_TRUE(sb_.WaitForLog("Watching /var/log/exim_mainlog", 10s))
        << sb_.ServiceLog() << sb_.Stderr();
  }

  // The service's records after its start records.
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    bool started = false;
    for (const std::string& line : Lines(sb_.ServiceLog())) {
      std::string message = line.size() >= 20 ? line.substr(20) : line;
      if (started) out.push_back(message);
      if (message.rfind("Watching ", 0) == 0) started = true;
    }
    return out;
  }

  void Check(const Setting& s, int serial);

  ServiceSandbox sb_;
  std::string lab_;
  bool lab_up_ = false;
  uintmax_t offset_ = 0;
};

void LogSelectorsTest::Check(const Setting& s, int serial) {
  ASSERT_EQ(Lab("restart " + lab_, s.env), 0);
  ASSERT_NO_FATAL_FAILURE(RestartService());
  ASSERT_EQ(Lab("local " + lab_ + " mwlabweb " + kHome + " 2 Hello"), 0);
  ASSERT_EQ(Lab("smtp " + lab_ + " client mwlabuser@mwlab.example 2 Hello",
                s.mailbox ? "MWLAB_TO=alerts@mwlab.example" : ""),
            0);
  if (s.loopback) {
    ASSERT_EQ(Lab("smtp " + lab_ + " loopback mwlablocal@mwlab.example 2 Hello"), 0);
  }
  ASSERT_TRUE(sb_.WaitForRows(2, 10s)) << sb_.ServiceLog();
  ASSERT_TRUE(sb_.WaitForLog("Report saved successfully.", 10s, 2));
  if (s.loopback) {
    ASSERT_TRUE(sb_.WaitForLog("High Sent Rate per minute mwlablocal@mwlab.example 2", 10s))
        << sb_.ServiceLog();
  }

  // What Exim wrote under this setting, from the service's start.
  const std::string written = ReadFile(EximLog()).substr(offset_);
  const std::vector<std::string> log = Lines(written);
  const RE2 shows(s.shows);
  ASSERT_TRUE(shows.ok()) << s.shows;
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [&](const std::string& l) { return RE2::PartialMatch(l, shows); }))
      << "no line matches " << s.shows << "\n"
      << written;
  if (*s.hidden != '\0') {
    const RE2 hidden(s.hidden);
    ASSERT_TRUE(hidden.ok()) << s.hidden;
    for (const std::string& l : log) EXPECT_FALSE(RE2::PartialMatch(l, hidden)) << l;
  }
  std::vector<std::string> script, user;
  for (const std::string& l : log) {
    if (l.find(" <= mwlabweb@mwlab.example ") != std::string::npos) script.push_back(l);
    if (l.find(" <= mwlabuser@mwlab.example ") != std::string::npos) user.push_back(l);
  }
  ASSERT_EQ(script.size(), 2u) << written;
  ASSERT_EQ(user.size(), 2u) << written;

  // Without +arguments there is no directory: the script is a local relay, named by its
  // envelope sender.
  const std::string script_name = s.directories ? kHome : "mwlabweb@mwlab.example";
  const Rows want = {
      Row(1, script[1], s.directories ? " Local Directory" : "Local relay",
          s.directories ? kHome : "", ""),
      Row(2, user[1], "Authenticated User", "", "dovecot_login:mwlabuser@mwlab.example")};
  EXPECT_EQ(sb_.Query("SELECT id, time, reference_id, source, sender, cwd, authsender, "
                      "timeinterval, remarks, transaction_log, action FROM emailreports "
                      "ORDER BY id"),
            want);
  std::vector<std::string> records = {
      "High Sent Rate per Minute " + script_name + " 2", "Report saved successfully.",
      "High Sent Rate per minute mwlabuser@mwlab.example 2", "Report saved successfully."};
  if (s.loopback) records.push_back("High Sent Rate per minute mwlablocal@mwlab.example 2");
  EXPECT_EQ(Records(), records);

  // The same lines, replayed: the same rows, and the same records.
  const std::string slice = "setting-" + std::to_string(serial) + ".log";
  std::ofstream(sb_.VarLogDir() + "/" + slice) << written;
  const CommandRun run = sb_.Run({"replay", "/var/log/" + slice, "--config",
                                  "/opt/mailwarden/app/data/daz_conf.json", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  Rows replayed;
  for (const std::string& line : Lines(run.out)) {
    const nlohmann::json j = nlohmann::json::parse(line);
    if (j.contains("summary")) continue;
    std::vector<std::string> row;
    for (const char* column : {"time", "reference_id", "source", "sender", "cwd", "authsender",
                               "timeinterval", "remarks", "transaction_log"}) {
      row.push_back(j.at(column).get<std::string>());
    }
    replayed.push_back(row);
  }
  Rows stored;
  for (const std::vector<std::string>& row : want) {
    stored.emplace_back(row.begin() + 1, row.end() - 1);
  }
  EXPECT_EQ(replayed, stored);
  const CommandRun text = sb_.Run(
      {"replay", "/var/log/" + slice, "--config", "/opt/mailwarden/app/data/daz_conf.json"});
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> replay_records;
  for (const std::string& line : Lines(text.out)) {
    if (line.find(" High Sent Rate ") != std::string::npos)
      replay_records.push_back(line.substr(20));
  }
  records.erase(std::remove(records.begin(), records.end(), "Report saved successfully."),
                records.end());
  EXPECT_EQ(replay_records, records) << text.out;
}

TEST_F(LogSelectorsTest, SameFindingsLiveAndReplayedUnderEveryLogSetting) {
  const auto start = std::chrono::steady_clock::now();
  int serial = 0;
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(std::string(s.name) + " (" + s.env + ")");
    Check(s, ++serial);
  }
  std::cout << "[ info     ] " << serial << " settings in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                start)
                   .count()
            << " s\n";
}

}  // namespace
}  // namespace mw::testing
