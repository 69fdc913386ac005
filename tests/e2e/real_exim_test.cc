// mailwarden against Debian's real Exim. tests/support/exim-lab runs Exim as a hosting
// server runs it (log selector +arguments +subject +received_recipients +incoming_port,
// log at /var/log/exim_mainlog, dovecot_login authenticator) inside namespaces of its
// own; the real service binary follows the log that Exim writes. Each scenario checks
// the exact rows of `emailreports` and the exact records that the service logged.
//
// What real Exim writes besides the arrivals, and what the service must live with:
//  - every Exim process logs its own "cwd=... N args: ..." line: the daemon (cwd=/),
//    each delivery process (cwd=/var/spool/exim4 ... -Mc ID), each bounce
//    (cwd=/var/spool/exim4 ... -t -oem -oi -f <> -EID). None of them submits, so none
//    of their directories goes to an arrival; a bounce's arrival (sender <>) has none.
//  - other processes' lines (deliveries, Completed, queue runners, other customers'
//    directory lines) come between a script's directory line and its arrival; the
//    directory is paired with its own submission all the same.
//  - SMTP deliveries started by a daemon that was given -C log "5 args: ... -C FILE -Mc".
//  - subjects are always quoted; a quote inside is escaped as \" and the parser undoes
//    it, so the whole subject is classified and stored.
//  - text that clients and customers choose (HELO names, quoted local parts in senders
//    and recipients, subjects) appears as written, spaces and "=" included;
//    AttacksSentThroughRealExim sends such text and shows that it names nobody and
//    hides nothing.
//
// Local relays (P=local without a working directory) do not occur in these runs: with
// +arguments every local submission logs its own directory line, and the lab's scripts
// run as the accounts that own their directories.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actions/exim_queue.h"
#include "common/shown_text.h"
#include "maillog/arrival_line.h"
#include "maillog/forged_lines.h"
#include "maillog/line_scan.h"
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

// The nine columns of a finding, as `replay --format json` prints them and as they are
// stored, each in row order; `summary` (may be null) receives the summary line.
constexpr const char* kRowColumns[] = {"time",         "reference_id", "source",
                                       "sender",       "cwd",          "authsender",
                                       "timeinterval", "remarks",      "transaction_log"};

Rows ReplayedRows(const std::string& json_lines, nlohmann::json* summary) {
  Rows rows;
  for (const std::string& line : Lines(json_lines)) {
    nlohmann::json j = nlohmann::json::parse(line);
    if (j.contains("summary")) {
      if (summary != nullptr) *summary = j;
      continue;
    }
    std::vector<std::string> row;
    for (const char* column : kRowColumns) row.push_back(j.at(column).get<std::string>());
    rows.push_back(row);
  }
  return rows;
}

Rows StoredColumns(const ServiceSandbox& sb) {
  return sb.Query(
      "SELECT time, reference_id, source, sender, cwd, authsender, timeinterval, remarks, "
      "transaction_log FROM emailreports ORDER BY id");
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string RealEximSkipReason() {
  if (std::string r = E2ESkipReason(); !r.empty()) return r;
  if (::access("/usr/sbin/exim4", X_OK) != 0) {
    return "Debian's exim4-daemon-light is not installed (scripts/install-deps leaves it out "
           "on machines with another MTA)";
  }
  if (Sh("command -v swaks >/dev/null") != 0) return "swaks is not installed";
  return "";
}

class RealEximTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = RealEximSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    lab_ = sb_.OptDir() + "/../lab";
    lab_up_ = true;
    ASSERT_EQ(Lab("up " + lab_ + " " + sb_.VarLogDir(), LabEnv()), 0);
    ASSERT_EQ(Lab("start " + lab_), 0);
  }
  void TearDown() override {
    sb_.Kill();
    if (lab_up_) Lab("down " + lab_);
  }

  // Environment for `exim-lab up`.
  virtual std::string LabEnv() const { return ""; }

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

  // The service in the lab's server namespace, following the log Exim writes.
  void StartService(const std::string& config,
                    std::vector<std::pair<std::string, std::string>> binds = {}) {
    sb_.MakeServiceDirs();
    sb_.WriteConfig(config);
    // The customers' directories as Exim sees them: the service looks up their owners.
    binds.emplace_back(lab_ + "/home", "/home");
    // The lab has just made the customers' homes. A fresh directory line whose name is
    // missing from a directory changed in the line's second proves nothing (a tree
    // renamed away looks the same), so the customers' first lines must not share the
    // homes' second: on a server the homes are older than their mail.
    WaitPastTheSecondOf({lab_ + "/home", lab_ + "/home/mwlabweb", lab_ + "/home/mwlabweb2",
                         lab_ + "/home/mwlabweb/public_html",
                         lab_ + "/home/mwlabweb2/public_html"});
    offset_ = std::filesystem::file_size(EximLog());
    sb_.Start({.netns = SrvNetns(), .binds = std::move(binds)});
    ASSERT_TRUE(sb_.WaitForLog("Watching /var/log/exim_mainlog", 10s))
        << sb_.ServiceLog() << sb_.Stderr();
  }

  // Returns once the wall clock's second is past the status-change second of each path.
  static void WaitPastTheSecondOf(const std::vector<std::string>& paths) {
    time_t latest = 0;
    for (const std::string& path : paths) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && st.st_ctime > latest) latest = st.st_ctime;
    }
    while (::time(nullptr) <= latest) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  void Script(const std::string& dir, int count, const std::string& subject,
              const std::string& env = "") {
    ASSERT_EQ(Lab("local " + lab_ + " mwlabweb " + dir + " " + std::to_string(count) + " " +
                      Quote(subject),
                  env),
              0);
  }
  // With thresholds of 8 an hour and 6 a minute: a script's minute, an authenticated
  // user's minute and hour (and spam-like subjects), a loopback login's minute; waits
  // for their five rows.
  void FiveFindingsTraffic() {
    ASSERT_NO_FATAL_FAILURE(Script(kHome, 6, "Claim your prize now"));
    ASSERT_NO_FATAL_FAILURE(Smtp("client", "mwlabspam@mwlab.example", 8, "Claim your prize now"));
    ASSERT_NO_FATAL_FAILURE(
        Smtp("loopback", "mwlablocal@mwlab.example", 6, "Invoice 42", "MWLAB_AUTH=PLAIN"));
    ASSERT_TRUE(sb_.WaitForRows(5, 10s)) << sb_.ServiceLog();
    ASSERT_TRUE(sb_.WaitForLog("Report saved successfully.", 10s, 5));
  }
  void Smtp(const std::string& from, const std::string& login, int count,
            const std::string& subject, const std::string& env = "") {
    ASSERT_EQ(Lab("smtp " + lab_ + " " + from + " " + login + " " + std::to_string(count) + " " +
                      Quote(subject),
                  env),
              0);
  }

  std::string EximLog() const { return sb_.VarLogDir() + "/exim_mainlog"; }
  // Exim's arrival lines of one envelope sender, in log order.
  std::vector<std::string> Arrivals(const std::string& sender) const {
    std::vector<std::string> out;
    for (const std::string& line : Lines(ReadFile(EximLog()))) {
      if (line.find(" <= " + sender + " ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // The row that a finding on this arrival line stores.
  static std::vector<std::string> Row(int id, const std::string& line, const std::string& source,
                                      const std::string& cwd, const std::string& authsender,
                                      const std::string& interval, const std::string& remarks) {
    std::string rest = line.substr(20);
    // With +pid the process number stands before the message ID.
    if (rest.starts_with("[")) rest = rest.substr(rest.find(' ') + 1);
    const std::string message_id = rest.substr(0, rest.find(' '));
    const size_t sender_at = line.find(" <= ") + 4;
    // A quoted local part runs to its closing quote, spaces included.
    size_t sender_end = sender_at;
    for (bool quoted = false; sender_end < line.size(); ++sender_end) {
      if (line[sender_end] == '"') quoted = !quoted;
      if (line[sender_end] == ' ' && !quoted) break;
    }
    const std::string sender = line.substr(sender_at, sender_end - sender_at);
    return {std::to_string(id), line.substr(0, 19), message_id, source, sender, cwd,
            authsender,         interval,           remarks,    line,   "NULL"};
  }
  Rows StoredRows() const {
    return sb_.Query(
        "SELECT id, time, reference_id, source, sender, cwd, authsender, timeinterval, remarks, "
        "transaction_log, action FROM emailreports ORDER BY id");
  }

  // The messages the service logged after its start records.
  std::vector<std::string> Findings() const {
    std::vector<std::string> out;
    bool started = false;
    for (const std::string& line : Lines(sb_.ServiceLog())) {
      std::string message = line.size() >= 20 ? line.substr(20) : line;
      if (started) out.push_back(message);
      if (message.rfind("Watching ", 0) == 0) started = true;
    }
    return out;
  }
  std::vector<std::string> StartRecords() const {
    std::vector<std::string> out;
    for (const std::string& line : Lines(sb_.ServiceLog())) {
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      if (out.back().rfind("Watching ", 0) == 0) break;
    }
    return out;
  }

  // Runs a shell snippet as ACCOUNT from its public_html, in the lab.
  int AsAccount(const std::string& account, const std::string& snippet,
                const std::string& redirect = "") {
    return Sh(kLab + " sh " + lab_ + " " + account + " " + Quote(snippet) + redirect);
  }
  // Copies Exim's log, from the service's start, to $MW_KEEP_EXIM_LOG/NAME when that is
  // set: the lines real Exim wrote for a case, to read after the run.
  void KeepEximLog(const std::string& name) const {
    const char* dir = std::getenv("MW_KEEP_EXIM_LOG");
    if (dir == nullptr || *dir == '\0') return;
    std::ofstream(std::string(dir) + "/" + name) << ReadFile(EximLog()).substr(offset_);
  }

  // A script calling sendmail twelve times back to back while a second customer runs
  // `sendmail -bs` sessions that send nothing in a loop from their own directory: Exim
  // writes that customer's directory lines, the script's deliveries, Completed lines
  // and queue runners between a directory line and its arrival. One finding, at the
  // tenth message, for the script's directory; the loop takes none of them. Each message
  // reaches sendmail a moment after it started (and logged its directory line), so that
  // the loop's lines always stand between some directory lines and their arrivals.
  void BackToBackScriptBesideAnotherCustomersLoop(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(StartService("{}"));
    // The loop runs until the lab goes down.
    ASSERT_EQ(AsAccount("mwlabweb2",
                        "while :; do printf 'QUIT\\r\\n' | /usr/sbin/sendmail -bs >/dev/null; done",
                        " >/dev/null 2>&1 &"),
              0);
    const std::string loop_dir = "cwd=/home/mwlabweb2/public_html ";
    for (int i = 0; i < 200 && CountOf(ReadFile(EximLog()), loop_dir) < 5; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(CountOf(ReadFile(EximLog()), loop_dir), 5);
    ASSERT_EQ(AsAccount("mwlabweb",
                        "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do { sleep 0.2; printf "
                        "'Subject: Offer %s\\n\\nHello\\n' $i; } | /usr/sbin/sendmail -i "
                        "customer$i@remote.example; done"),
              0);
    ASSERT_TRUE(sb_.WaitForRows(1, 10s)) << sb_.ServiceLog();
    ASSERT_TRUE(sb_.WaitForLog("Report saved successfully.", 10s));
    // Room for a wrong finding to show up: the last arrivals and their deliveries.
    std::this_thread::sleep_for(1500ms);
    KeepEximLog(name);

    const std::vector<std::string> arrivals = Arrivals("mwlabweb@mwlab.example");
    ASSERT_EQ(arrivals.size(), 12u);
    EXPECT_EQ(StoredRows(), (Rows{Row(1, arrivals[9], " Local Directory", kHome, "", "10/m", "")}));
    EXPECT_EQ(Findings(), (std::vector<std::string>{"High Sent Rate per Minute " + kHome + " 10",
                                                    "Report saved successfully."}));
    // The case this is about: lines of other processes between a script's directory
    // line and its arrival, the loop's directory lines among them.
    const std::vector<std::string> log = Lines(ReadFile(EximLog()).substr(offset_));
    int apart = 0;
    int loop_between = 0;
    for (size_t i = 1; i < log.size(); ++i) {
      if (log[i].find(" <= mwlabweb@mwlab.example ") == std::string::npos) continue;
      if (log[i - 1].find("cwd=" + kHome + " ") == std::string::npos) ++apart;
      for (size_t k = i; k-- > 0 && log[k].find("cwd=" + kHome + " ") == std::string::npos;) {
        if (log[k].find(loop_dir) != std::string::npos) {
          ++loop_between;
          break;
        }
      }
    }
    EXPECT_GT(apart, 0) << "no arrival came apart from its directory line in this run";
    std::cout << "[ info     ] " << apart << " of 12 arrivals apart from their directory line, "
              << loop_between << " with the other customer's directory line in between\n";
  }

  ServiceSandbox sb_;
  std::string lab_;
  bool lab_up_ = false;
  uintmax_t offset_ = 0;
};

TEST_F(RealEximTest, BackToBackScriptBesideAnotherCustomersLoop) {
  BackToBackScriptBesideAnotherCustomersLoop("back-to-back.log");
}

// A customer makes directories whose names hold a line feed, a whole arrival line of an
// authenticated user's and another line feed (the second set also a fake " N args:" tail
// before the first line feed), and runs `sendmail -bs` in each. Exim writes each name
// unescaped: the fake arrival stands in the log as a line of its own. With a minute
// threshold of 5, the five fake arrivals would be a finding against the user; they count
// for nothing, and each forged entry is one finding naming the customer.
TEST_F(RealEximTest, DirectoryNamesWithLineFeedsForgeNothing) {
  ASSERT_NO_FATAL_FAILURE(StartService(R"({"min_threshold": 5})"));
  const std::string fake =
      "$(date '+%F %T') 1xdXh7-0002sX-$1$i <= mwlabuser@mwlab.example H=(x) "
      "[192.0.2.10]:4000 P=esmtpa A=dovecot_login:mwlabuser@mwlab.example S=400 "
      "T=\\\"Cheap pills\\\" for r@remote.example";
  const std::string snippet =
      "nl=$(printf '\\nx'); nl=${nl%x}\n"
      "forge() { for i in 1 2 3 4 5; do\n"
      "  d=\"$HOME/$1$i$2${nl}" +
      fake +
      "${nl}x\"\n"
      "  mkdir -p \"$d\" && (cd \"$d\" && printf 'QUIT\\r\\n' | /usr/sbin/sendmail -bs "
      ">/dev/null)\n"
      "done; }\n"
      "forge f ''\n"
      "forge g ' 3 args: /usr/sbin/sendmail -t -i'\n";
  ASSERT_EQ(AsAccount("mwlabweb", snippet), 0);
  ASSERT_TRUE(sb_.WaitForRows(10, 10s)) << sb_.ServiceLog();
  std::this_thread::sleep_for(1000ms);
  KeepEximLog("forged.log");

  // Exim wrote every fake arrival as a line of its own.
  const std::string exim = ReadFile(EximLog()).substr(offset_);
  int fake_lines = 0;
  for (const std::string& line : Lines(exim)) {
    if (HasLogStamp(line) && line.find(" 1xdXh7-0002sX-") == 19) ++fake_lines;
  }
  EXPECT_EQ(fake_lines, 10) << exim;
  Rows want;
  std::vector<std::string> records;
  for (const char* set : {"f", "g"}) {
    for (int i = 1; i <= 5; ++i) {
      const std::string dir = "/home/mwlabweb/" + std::string(set) + std::to_string(i);
      // The row names the directory as it is on disk: up to its first line feed, and its
      // last piece.
      const std::string first = dir + (set[0] == 'g' ? " 3 args: /usr/sbin/sendmail -t -i" : "");
      want.push_back(
          {"Forged Log Lines", "|mwlabweb", first, "\nx", "directory name holds line feeds"});
      records.push_back("[LogMon] Forged log lines: the directory " + dir +
                        " of account mwlabweb holds line feeds; 2 log lines not counted");
      records.push_back("Report saved successfully.");
    }
  }
  // The owner made the names and sent nothing: the account column names it, not sender.
  EXPECT_EQ(sb_.Query("SELECT source, sender || '|' || account, "
                      "substr(cwd, 1, instr(cwd, char(10)) - 1), "
                      "substr(cwd, -2), remarks FROM emailreports ORDER BY id"),
            want);
  EXPECT_EQ(Findings(), records);
}

TEST_F(RealEximTest, LocalScriptSendingTenMessagesWithinAMinute) {
  ASSERT_NO_FATAL_FAILURE(StartService("{}"));
  EXPECT_EQ(
      StartRecords(),
      (std::vector<std::string>{
          "[LogMon] Starting Exim Log Monitor...",
          "Parser Started. Log: /var/log/exim_mainlog | ThresholdHour: 50/hr | "
          "ThresholdMinute: 10/m",
          "Watching /var/log/exim_mainlog (Starting offset: " + std::to_string(offset_) + ")..."}));

  // A spam-like subject changes nothing for a local script: no half-threshold rules.
  ASSERT_NO_FATAL_FAILURE(Script(kHome, 10, "Claim your prize now"));
  ASSERT_TRUE(sb_.WaitForRows(1, 10s)) << sb_.ServiceLog();
  ASSERT_TRUE(sb_.WaitForLog("Report saved successfully.", 10s));
  std::vector<std::string> arrivals = Arrivals("mwlabweb@mwlab.example");
  ASSERT_EQ(arrivals.size(), 10u);
  EXPECT_EQ(StoredRows(), (Rows{Row(1, arrivals[9], " Local Directory", kHome, "", "10/m", "")}));
  EXPECT_EQ(Findings(), (std::vector<std::string>{"High Sent Rate per Minute " + kHome + " 10",
                                                  "Report saved successfully."}));
}

// A customer names a directory with terminal escapes and a right-to-left override and
// sends from it. Exim logs the name as it is; the service log shows it escaped, the row
// keeps the bytes.
TEST_F(RealEximTest, DirectoryNamedWithEscapesIsShownEscaped) {
  const std::string dir = kHome +
                          "/\x1b[31mred\x1b[0m\x07\xe2\x80\xae"
                          "gpj.php";
  const std::string shown = kHome + "/\\x1b[31mred\\x1b[0m\\x07\\u202egpj.php";
  ASSERT_NO_FATAL_FAILURE(StartService("{}"));
  ASSERT_EQ(Lab("as " + lab_ + " mwlabweb mkdir " + Quote(dir)), 0);
  ASSERT_NO_FATAL_FAILURE(Script(Quote(dir), 10, "Newsletter"));
  ASSERT_TRUE(sb_.WaitForRows(1, 10s)) << sb_.ServiceLog();
  ASSERT_TRUE(sb_.WaitForLog("Report saved successfully.", 10s));
  const std::string exim = ReadFile(EximLog());
  const size_t at = exim.rfind(" cwd=" + dir + " ");
  ASSERT_NE(at, std::string::npos) << "Exim did not log the name as it is";
  std::printf("Exim wrote: %s\n",
              ShownText(exim.substr(at - 19, exim.find('\n', at) - at + 19)).c_str());
  EXPECT_EQ(sb_.Query("SELECT cwd FROM emailreports"), (Rows{{dir}}));
  EXPECT_EQ(Findings(), (std::vector<std::string>{"High Sent Rate per Minute " + shown + " 10",
                                                  "Report saved successfully."}));
  EXPECT_EQ(sb_.ServiceLog().find('\x1b'), std::string::npos);
}

// The mail channel: the service's `sendmail -t` is the lab's Exim (the service's own
// namespace gets a sendmail that enters the Exim daemon's mount namespace), which
// delivers alerts@ to a mailbox file.
TEST_F(RealEximTest, AlertMailReachesTheLabsMailbox) {
  const std::string wrapper = lab_ + "/sendmail-into-lab";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "exec nsenter --target \"$(cat "
                         << lab_ << "/spool/exim-daemon.pid)\" --mount /usr/sbin/sendmail \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);
  ASSERT_NO_FATAL_FAILURE(StartService(R"({"alerts": {"email_to": ["alerts@mwlab.example"]}})",
                                       {{wrapper, "/usr/sbin/sendmail"}}));
  ASSERT_TRUE(sb_.WaitForLog("Alerts on: email alerts@mwlab.example (quiet period 15 min)", 10s))
      << sb_.ServiceLog();
  ASSERT_NO_FATAL_FAILURE(Smtp("client", "mwlabuser@mwlab.example", 10, "Invoice 42"));
  ASSERT_TRUE(sb_.WaitForRows(1, 10s)) << sb_.ServiceLog();
  const std::string mbox = lab_ + "/home/mwlabweb/alerts.mbox";
  for (int i = 0; i < 200 && ReadFile(mbox).find("\n\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string mail = ReadFile(mbox);
  EXPECT_NE(mail.find("\nTo: alerts@mwlab.example\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find(": 1 finding (authenticated)\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Content-Transfer-Encoding: quoted-printable\n"), std::string::npos);
  EXPECT_NE(mail.find("\"sender\": \"mwlabuser@mwlab.example\""), std::string::npos) << mail;
  EXPECT_EQ(CountOf(mail, "\nSubject: mailwarden alert on "), 1) << mail;
  // The alert's own arrival (from root) is not counted, and nothing failed.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(sb_.Query("SELECT count(*) FROM emailreports"), (Rows{{"1"}}));
  EXPECT_EQ(sb_.ServiceLog().find("Alert delivery failed"), std::string::npos) << sb_.ServiceLog();
  EXPECT_EQ(sb_.Query("SELECT channel, id FROM alert_delivery"), (Rows{{"email", "1"}}));
}

// A whitelisted directory exempts the system's own accounts, never a customer's script
// standing in it: the account's ten from there are a finding like its ten from outside.
TEST_F(RealEximTest, LocalScriptInAWhitelistedDirectoryCountsForTheCustomer) {
  ASSERT_NO_FATAL_FAILURE(
      StartService(R"({"whitelist_cwd_prefixes": ["/home/mwlabweb/public_html/shop"]})"));
  ASSERT_NO_FATAL_FAILURE(Script(kHome + "/shop", 10, "Your order"));
  ASSERT_NO_FATAL_FAILURE(Script(kHome, 10, "Your order"));
  ASSERT_TRUE(sb_.WaitForRows(2, 10s)) << sb_.ServiceLog();
  ASSERT_TRUE(sb_.WaitForLog("Report saved successfully.", 10s, 2));
  std::vector<std::string> arrivals = Arrivals("mwlabweb@mwlab.example");
  ASSERT_EQ(arrivals.size(), 20u);
  EXPECT_EQ(StoredRows(),
            (Rows{Row(1, arrivals[9], " Local Directory", kHome + "/shop", "", "10/m", ""),
                  Row(2, arrivals[19], " Local Directory", kHome, "", "10/m", "")}));
  EXPECT_EQ(Findings(),
            (std::vector<std::string>{
                "High Sent Rate per Minute " + kHome + "/shop 10", "Report saved successfully.",
                "High Sent Rate per Minute " + kHome + " 10", "Report saved successfully."}));
}

TEST_F(RealEximTest, AuthenticatedUserFromLoopbackIsLoggedButNotStored) {
  ASSERT_NO_FATAL_FAILURE(StartService("{}"));
  // From 127.0.0.1 (a webmail, say, logging in with AUTH PLAIN): the record at the tenth
  // message, but no row.
  ASSERT_NO_FATAL_FAILURE(
      Smtp("loopback", "mwlablocal@mwlab.example", 10, "Invoice 42", "MWLAB_AUTH=PLAIN"));
  // From 192.0.2.10 in the client namespace: the record and a row.
  ASSERT_NO_FATAL_FAILURE(Smtp("client", "mwlabuser@mwlab.example", 10, "Invoice 42"));
  ASSERT_TRUE(sb_.WaitForRows(1, 10s)) << sb_.ServiceLog();
  ASSERT_TRUE(sb_.WaitForLog("Report saved successfully.", 10s));

  std::vector<std::string> local = Arrivals("mwlablocal@mwlab.example");
  std::vector<std::string> remote = Arrivals("mwlabuser@mwlab.example");
  ASSERT_EQ(local.size(), 10u);
  ASSERT_EQ(remote.size(), 10u);
  EXPECT_NE(local[9].find(" H=(desktop.customer.example) [127.0.0.1]:"), std::string::npos);
  EXPECT_NE(local[9].find(" A=dovecot_plain:mwlablocal@mwlab.example "), std::string::npos);
  EXPECT_NE(remote[9].find(" H=(desktop.customer.example) [192.0.2.10]:"), std::string::npos);
  EXPECT_EQ(StoredRows(), (Rows{Row(1, remote[9], "Authenticated User", "",
                                    "dovecot_login:mwlabuser@mwlab.example", "10/m", "")}));
  EXPECT_EQ(Findings(), (std::vector<std::string>{
                            "High Sent Rate per minute mwlablocal@mwlab.example 10",
                            "High Sent Rate per minute mwlabuser@mwlab.example 10",
                            "Report saved successfully.",
                        }));
}

TEST_F(RealEximTest, SpamLikeSubjectsAtHalfTheThresholds) {
  // An hourly threshold of 8 puts its half at 4; the minute threshold stays 10 (half 5).
  ASSERT_NO_FATAL_FAILURE(StartService(
      R"({"hourly_threshold": 8, "spam_patterns": ["overdue\\s+invoice", "(unclosed"]})"));
  ASSERT_NO_FATAL_FAILURE(Smtp("client", "mwlabspam@mwlab.example", 10, "Claim your prize now"));
  // An operator's own pattern, from another authenticated user.
  ASSERT_NO_FATAL_FAILURE(Smtp("client", "mwlabuser@mwlab.example", 4, "Overdue  invoice 42"));
  ASSERT_TRUE(sb_.WaitForRows(5, 10s)) << sb_.ServiceLog();
  ASSERT_TRUE(sb_.WaitForLog("Report saved successfully.", 10s, 5));

  std::vector<std::string> spam = Arrivals("mwlabspam@mwlab.example");
  std::vector<std::string> user = Arrivals("mwlabuser@mwlab.example");
  ASSERT_EQ(spam.size(), 10u);
  ASSERT_EQ(user.size(), 4u);
  const std::string lottery = "SujectSpam-Lottery/Scam :  T=>Claim your prize now";
  const std::string own = "SujectSpam-User Specified spam :  T=>Overdue  invoice 42";
  const std::string spam_auth = "dovecot_login:mwlabspam@mwlab.example";
  EXPECT_EQ(StoredRows(), (Rows{
                              Row(1, spam[3], "Authenticated User", "", spam_auth, "4/h", lottery),
                              Row(2, spam[4], "Authenticated User", "", spam_auth, "5/m", lottery),
                              Row(3, spam[7], "Authenticated User", "", spam_auth, "8/h", ""),
                              Row(4, spam[9], "Authenticated User", "", spam_auth, "10/m", ""),
                              Row(5, user[3], "Authenticated User", "",
                                  "dovecot_login:mwlabuser@mwlab.example", "4/h", own),
                          }));
  EXPECT_EQ(Findings(), (std::vector<std::string>{
                            "High Sent Rate per Hour:subject spam mwlabspam@mwlab.example 4",
                            "Report saved successfully.",
                            "High Sent Rate per minute:subject spam mwlabspam@mwlab.example 5",
                            "Report saved successfully.",
                            "High Sent Rate per Hour mwlabspam@mwlab.example 8",
                            "Report saved successfully.",
                            "High Sent Rate per minute mwlabspam@mwlab.example 10",
                            "Report saved successfully.",
                            "High Sent Rate per Hour:subject spam mwlabuser@mwlab.example 4",
                            "Report saved successfully.",
                        }));
}

TEST_F(RealEximTest, LookAlikeAndUtf8SubjectsAsWritten) {
  // Exim 4.96 logs the bytes outside printable ASCII as octal escapes (controls too:
  // \001, \033, \177), the line break of a folded header as \n, a tab as it is. The
  // classifier decodes them, so a Cyrillic look-alike subject reaches the built-in
  // lottery pattern and a UTF-8 pattern meets its words across the fold. The rows keep
  // Exim's text.
  ASSERT_NO_FATAL_FAILURE(
      StartService(R"({"hourly_threshold": 8, "spam_patterns": ["glückwunsch\\s+zum"]})"));
  // Cyrillic Es, er and ie, and a tab.
  ASSERT_NO_FATAL_FAILURE(
      Smtp("client", "mwlabspam@mwlab.example", 4, "\xD0\xA1laim\tyour \xD1\x80riz\xD0\xB5"));
  ASSERT_NO_FATAL_FAILURE(Smtp("client", "mwlabuser@mwlab.example", 4,
                               "Gl\xC3\xBC"
                               "ckwunsch\n zum Geburtstag"));
  ASSERT_TRUE(sb_.WaitForRows(2, 10s)) << sb_.ServiceLog();
  ASSERT_TRUE(sb_.WaitForLog("Report saved successfully.", 10s, 2));

  std::vector<std::string> spam = Arrivals("mwlabspam@mwlab.example");
  std::vector<std::string> user = Arrivals("mwlabuser@mwlab.example");
  ASSERT_EQ(spam.size(), 4u);
  ASSERT_EQ(user.size(), 4u);
  const std::string lookalike = "\\320\\241laim\tyour \\321\\200riz\\320\\265";
  const std::string gluck = R"(Gl\303\274ckwunsch\n zum Geburtstag)";
  EXPECT_NE(spam[3].find(" T=\"" + lookalike + "\""), std::string::npos) << spam[3];
  EXPECT_NE(user[3].find(" T=\"" + gluck + "\""), std::string::npos) << user[3];
  EXPECT_EQ(StoredRows(),
            (Rows{
                Row(1, spam[3], "Authenticated User", "", "dovecot_login:mwlabspam@mwlab.example",
                    "4/h", "SujectSpam-Lottery/Scam :  T=>" + lookalike),
                Row(2, user[3], "Authenticated User", "", "dovecot_login:mwlabuser@mwlab.example",
                    "4/h", "SujectSpam-User Specified spam :  T=>" + gluck),
            }));
  EXPECT_EQ(Findings(), (std::vector<std::string>{
                            "High Sent Rate per Hour:subject spam mwlabspam@mwlab.example 4",
                            "Report saved successfully.",
                            "High Sent Rate per Hour:subject spam mwlabuser@mwlab.example 4",
                            "Report saved successfully.",
                        }));
}

// Every message of the script bounces: besides the script's ten arrivals Exim logs ten
// bounce arrivals (P=local, sender <>) and the working directories of twenty delivery
// processes and ten bounce processes. None of Exim's processes counts; its bounces of
// the script's messages count for the script.
TEST_F(RealEximTest, EximsOwnProcessesAreNotCountedItsBouncesCountForTheScript) {
  ASSERT_NO_FATAL_FAILURE(StartService("{}"));
  ASSERT_NO_FATAL_FAILURE(
      Script(kHome, 10, "Order confirmation", "MWLAB_TO=gone@remote.example MWLAB_DELIVERIES=2"));
  ASSERT_TRUE(sb_.WaitForRows(1, 10s)) << sb_.ServiceLog();
  ASSERT_TRUE(sb_.WaitForLog("Report saved successfully.", 10s));

  const std::string exim = ReadFile(EximLog()).substr(offset_);
  EXPECT_EQ(CountOf(exim, " <= <> R="), 10) << exim;
  EXPECT_EQ(CountOf(exim, " U=Debian-exim P=local "), 10) << exim;
  EXPECT_EQ(CountOf(exim, "cwd=/var/spool/exim4 3 args: /usr/sbin/exim4 -Mc "), 20) << exim;
  EXPECT_EQ(CountOf(exim, "cwd=/var/spool/exim4 7 args: /usr/sbin/exim4 -t -oem -oi -f <> -E"), 10)
      << exim;
  EXPECT_EQ(CountOf(exim, " ** gone@remote.example R=gone: mailbox unavailable"), 10) << exim;

  // Exim's bounces of the script's messages count for the script: the tenth message
  // counted is the fifth bounce, and its row carries the returned message's sender.
  std::vector<std::string> counted;
  for (const std::string& line : Lines(exim)) {
    if (line.find(" <= mwlabweb@mwlab.example ") != std::string::npos ||
        line.find(" <= <> R=") != std::string::npos) {
      counted.push_back(line);
    }
  }
  ASSERT_EQ(counted.size(), 20u);
  ASSERT_NE(counted[9].find(" <= <> R="), std::string::npos) << counted[9];
  std::vector<std::string> row = Row(1, counted[9], " Local Directory", kHome, "", "10/m", "");
  row[4] = "mwlabweb@mwlab.example";
  EXPECT_EQ(StoredRows(), Rows{row});
  EXPECT_EQ(Findings(), (std::vector<std::string>{"High Sent Rate per Minute " + kHome + " 10",
                                                  "Report saved successfully."}));
}

// Text that outsiders and customers choose, sent through real Exim: none of it names
// the wrong customer or hides a finding.
TEST_F(RealEximTest, AttacksSentThroughRealExim) {
  ASSERT_NO_FATAL_FAILURE(StartService("{}"));
  // 1. A client's EHLO text with a directory in it, refused ten times, each followed by
  //    mail from outside to a local address: no directory line, so nobody is counted.
  for (int i = 0; i < 10; ++i) {
    ASSERT_NO_FATAL_FAILURE(Smtp("client", "-", 1, "Hello",
                                 "MWLAB_REJECTED=1 MWLAB_HELO=" + Quote("cwd=/home/victim x")));
    ASSERT_NO_FATAL_FAILURE(Smtp("client", "-", 1, "Hello",
                                 "MWLAB_TO=mwlabweb@mwlab.example MWLAB_FROM=a@remote.example"));
  }
  // 2. A customer's script whose recipient and subject hold fields: counted under its
  //    directory all the same.
  ASSERT_NO_FATAL_FAILURE(
      Script(kHome, 10, "Invoice\" U=root", "MWLAB_TO=" + Quote("\"U=root \"@remote.example")));
  // 3. One mailbox over LOGIN and PLAIN, its subject starting with a quote: one counter,
  //    and the whole subject is classified.
  ASSERT_NO_FATAL_FAILURE(Smtp("client", "mwlabuser@mwlab.example", 5, "\"FREE\" lottery winner"));
  ASSERT_NO_FATAL_FAILURE(
      Smtp("client", "mwlabuser@mwlab.example", 5, "\"FREE\" lottery winner", "MWLAB_AUTH=PLAIN"));
  // 4. An envelope sender that holds an H= field with 127.0.0.1.
  const std::string forged = "\"H=x [127.0.0.1]:1 \"@evil.example";
  ASSERT_NO_FATAL_FAILURE(
      Smtp("client", "mwlabspam@mwlab.example", 10, "Hi", "MWLAB_FROM=" + Quote(forged)));
  ASSERT_TRUE(sb_.WaitForRows(4, 10s)) << sb_.ServiceLog();
  ASSERT_TRUE(sb_.WaitForLog("Report saved successfully.", 10s, 4));

  const std::string exim = ReadFile(EximLog()).substr(offset_);
  // Each refused client tries EHLO, then HELO: two reject lines that echo its text.
  EXPECT_EQ(CountOf(exim, "syntactically invalid argument(s): cwd=/home/victim x"), 20) << exim;
  std::vector<std::string> script = Arrivals("mwlabweb@mwlab.example");
  std::vector<std::string> user = Arrivals("mwlabuser@mwlab.example");
  std::vector<std::string> spam = Arrivals(forged);
  ASSERT_EQ(script.size(), 10u);
  ASSERT_EQ(user.size(), 10u);
  ASSERT_EQ(spam.size(), 10u);
  EXPECT_EQ(CountOf(exim, " <= a@remote.example H=(desktop.customer.example) [192.0.2.10]:"), 10);
  EXPECT_NE(script[9].find("T=\"Invoice\\\" U=root\" for \"U=root \"@remote.example"),
            std::string::npos)
      << script[9];
  EXPECT_NE(user[9].find(" A=dovecot_plain:mwlabuser@mwlab.example "), std::string::npos);
  const std::string lottery = "SujectSpam-Lottery/Scam :  T=>\"FREE\" lottery winner";
  EXPECT_EQ(StoredRows(), (Rows{Row(1, script[9], " Local Directory", kHome, "", "10/m", ""),
                                Row(2, user[4], "Authenticated User", "",
                                    "dovecot_login:mwlabuser@mwlab.example", "5/m", lottery),
                                Row(3, user[9], "Authenticated User", "",
                                    "dovecot_plain:mwlabuser@mwlab.example", "10/m", ""),
                                Row(4, spam[9], "Authenticated User", "",
                                    "dovecot_login:mwlabspam@mwlab.example", "10/m", "")}));
  EXPECT_EQ(Findings(), (std::vector<std::string>{
                            "High Sent Rate per Minute " + kHome + " 10",
                            "Report saved successfully.",
                            "High Sent Rate per minute:subject spam mwlabuser@mwlab.example 5",
                            "Report saved successfully.",
                            "High Sent Rate per minute mwlabuser@mwlab.example 10",
                            "Report saved successfully.",
                            "High Sent Rate per minute " + forged + " 10",
                            "Report saved successfully.",
                        }));
}

// Tuning on last week's log rests on this: a replay of the log that Exim wrote while
// the service followed it makes exactly the findings the service stored.
TEST_F(RealEximTest, ReplayOfTheLabsLogMakesTheServicesFindings) {
  ASSERT_NO_FATAL_FAILURE(StartService(R"({"hourly_threshold": 8, "min_threshold": 6})"));
  ASSERT_NO_FATAL_FAILURE(FiveFindingsTraffic());

  const CommandRun run = sb_.Run({"replay", "/var/log/exim_mainlog", "--config",
                                  "/opt/mailwarden/app/data/daz_conf.json", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  nlohmann::json summary;
  const Rows replayed = ReplayedRows(run.out, &summary);
  const Rows stored = StoredColumns(sb_);
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(replayed, stored);
  EXPECT_EQ(summary["findings"], 5);
  EXPECT_EQ(summary["by_source"]["Authenticated User"], 4);
  EXPECT_EQ(summary["by_source"][" Local Directory"], 1);
  EXPECT_EQ(summary["by_source"]["Local relay"], 0);
  EXPECT_EQ(summary["lines_earlier"], 0);

  // In text form the replay prints the service's own records for these findings, the
  // loopback login's record without a row as well.
  const CommandRun text = sb_.Run(
      {"replay", "/var/log/exim_mainlog", "--config", "/opt/mailwarden/app/data/daz_conf.json"});
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> service_records;
  for (const std::string& line : Lines(sb_.ServiceLog())) {
    if (line.find(" High Sent Rate ") != std::string::npos) service_records.push_back(line);
  }
  std::vector<std::string> replay_records;
  for (const std::string& line : Lines(text.out)) {
    if (line.find(" High Sent Rate ") != std::string::npos) replay_records.push_back(line);
  }
  // Five with rows, and the loopback login's minute record.
  EXPECT_EQ(service_records.size(), 6u);
  // The service stamps its records with the clock when it read the line, the replay
  // with the line's own time: the messages are compared.
  ASSERT_EQ(replay_records.size(), service_records.size());
  for (size_t i = 0; i < replay_records.size(); ++i) {
    EXPECT_EQ(replay_records[i].substr(20), service_records[i].substr(20));
  }
}

// With Exim's +pid selector every line carries the writing process's number in
// brackets after the time stamp; a directory is then paired with the arrival of the
// same process exactly.
class RealEximPidTest : public RealEximTest {
 protected:
  std::string LabEnv() const override { return "MWLAB_LOG_SELECTOR=+pid"; }
};

TEST_F(RealEximPidTest, BackToBackScriptBesideAnotherCustomersLoop) {
  BackToBackScriptBesideAnotherCustomersLoop("back-to-back-pid.log");
}

TEST_F(RealEximPidTest, DirectoryLinesWithTheProcessNumber) {
  ASSERT_NO_FATAL_FAILURE(Script(kHome, 2, "Hello"));
  int directory_lines = 0;
  std::vector<std::string> script_dirs;
  for (const std::string& line : Lines(ReadFile(EximLog()))) {
    if (line.find(" cwd=") == std::string::npos) continue;
    ++directory_lines;
    EXPECT_EQ(line.compare(19, 2, " ["), 0) << line;
    std::string_view dir;
    EXPECT_TRUE(ReadDirectoryLine(line, &dir)) << line;
    if (dir == kHome) script_dirs.emplace_back(dir);
    LineMatch m;
    EXPECT_FALSE(MatchLine(line, &m)) << line;
  }
  // Message lines carry the number too, and are message lines all the same.
  for (const std::string& line : Arrivals("mwlabweb@mwlab.example")) {
    LineMatch m;
    ASSERT_TRUE(MatchLine(line, &m)) << line;
    EXPECT_FALSE(m.pid.empty()) << line;
    EXPECT_EQ(m.flag, "<=");
  }
  // The daemon's, the script's two, and their deliveries'.
  EXPECT_GE(directory_lines, 5);
  EXPECT_EQ(script_dirs.size(), 2u);
}

// Automatic actions on Exim's real queue. The lab keeps every message in the queue
// (queue_only), and the service reaches the lab's Exim through its own fixed path:
// a wrapper bound over /usr/sbin/exim4 (where /usr/sbin/exim points on Debian) runs
// Exim with the lab's configuration and spool.
class RealEximActionsTest : public RealEximTest {
 protected:
  std::string LabEnv() const override { return "MWLAB_QUEUE_ONLY=1"; }

  void StartWithActions(const std::string& config, bool wait_for_task = true) {
    const std::string wrapper = lab_ + "/exim-wrapper";
    ASSERT_EQ(Lab("exim-wrapper " + lab_ + " " + wrapper), 0);
    ASSERT_NO_FATAL_FAILURE(StartService(config, {{wrapper, "/usr/sbin/exim4"}}));
    if (!wait_for_task) return;
    ASSERT_TRUE(sb_.WaitForLog("[Actions] Acting on findings stored after row 0", 10s))
        << sb_.ServiceLog();
  }
  // The action column of every row, once none is NULL any more.
  std::vector<std::string> Actions(size_t rows) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<std::string> out;
    while (std::chrono::steady_clock::now() < deadline) {
      out.clear();
      for (const auto& row : sb_.Query("SELECT action FROM emailreports ORDER BY id")) {
        out.push_back(row.at(0));
      }
      if (out.size() == rows && std::find(out.begin(), out.end(), "NULL") == out.end()) break;
      std::this_thread::sleep_for(50ms);
    }
    return out;
  }
  // Exim's own queue listing, as root in the lab.
  std::string QueueListing() {
    const std::string out = lab_ + "/queue-listing";
    EXPECT_EQ(Lab("run " + lab_ + " /usr/sbin/exim4 -C /etc/exim4/exim4.conf -bp > " + out), 0);
    return ReadFile(out);
  }
};

TEST_F(RealEximActionsTest, ScriptIsHeldAndAnAuthenticatedUserGetsTheCommand) {
  const std::string received = lab_ + "/command-input.json";
  const std::string program = lab_ + "/suspend-outgoing";
  { std::ofstream(program) << "#!/bin/sh\ncat > " << received << "\nexit 3\n"; }
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(StartWithActions(
      R"({"actions": {"local_script": "hold", "Authenticated": "command", "command": [")" +
      program + R"(", "--suspend"]}})"));

  ASSERT_NO_FATAL_FAILURE(Script(kHome, 10, "Offer", "MWLAB_DELIVERIES=0"));
  ASSERT_NO_FATAL_FAILURE(
      Smtp("client", "mwlabuser@mwlab.example", 10, "Invoice", "MWLAB_DELIVERIES=0"));
  EXPECT_EQ(Actions(2), (std::vector<std::string>{"held 10 messages", "command exit 3"}))
      << sb_.ServiceLog();

  // Exim's own listing: the script's ten frozen, the SMTP user's ten not.
  const std::string listing = QueueListing();
  EXPECT_EQ(CountOf(listing, "<mwlabweb@mwlab.example> *** frozen ***"), 10) << listing;
  EXPECT_EQ(CountOf(listing, "<mwlabuser@mwlab.example>\n"), 10) << listing;
  EXPECT_EQ(CountOf(listing, "*** frozen ***"), 10);

  // The command had the finding on its standard input, and only the arguments it was
  // configured with.
  const std::string doc = ReadFile(received);
  EXPECT_NE(doc.find(R"("id":2,)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("kind":"authenticated")"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("authsender":"dovecot_login:mwlabuser@mwlab.example")"), std::string::npos)
      << doc;
  EXPECT_EQ(
      CountOf(sb_.ServiceLog(), "Action on local_script " + kHome + " (row 1): held 10 messages\n"),
      1);
  EXPECT_EQ(CountOf(sb_.ServiceLog(),
                    "Action failed on authenticated mwlabuser@mwlab.example (row 2): command "
                    "exit 3\n"),
            1);
}

// Arrivals of a victim's login written into the log by someone other than Exim (what a
// forged stretch would do if it were ever believed) make a finding whose counted IDs
// are mostly invented, beside one real queued message of the victim. Exim's spool
// proves too few of them: no hold, the real message stays unfrozen, the row says why.
TEST_F(RealEximActionsTest, AFindingTheSpoolDoesNotProveTakesNoAction) {
  ASSERT_NO_FATAL_FAILURE(StartWithActions(R"({"actions": {"authenticated": "hold"}})"));
  ASSERT_NO_FATAL_FAILURE(
      Smtp("client", "mwlabspam@mwlab.example", 1, "Hello", "MWLAB_DELIVERIES=0"));
  {
    std::ofstream log(EximLog(), std::ios::app);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%F %T", std::localtime(&now));
    for (int i = 1; i <= 9; ++i) {
      log << stamp << " 1xdZz0-0000a" << i
          << "-0X <= mwlabspam@mwlab.example H=(x) [192.0.2.10]:4000 P=esmtpa "
             "A=dovecot_login:mwlabspam@mwlab.example S=400 T=\"Cheap pills\" for "
             "r@remote.example\n";
    }
  }
  const std::string why =
      "skipped: 6 of the 10 counted messages are not in Exim's queue as the sender's "
      "(delivered, or never there): no proof outside the log";
  EXPECT_EQ(Actions(1), std::vector<std::string>{why}) << sb_.ServiceLog();
  const std::string listing = QueueListing();
  EXPECT_EQ(CountOf(listing, "<mwlabspam@mwlab.example>\n"), 1) << listing;
  EXPECT_EQ(CountOf(listing, "frozen"), 0) << listing;
  EXPECT_EQ(CountOf(sb_.ServiceLog(),
                    "Action skipped on authenticated mwlabspam@mwlab.example "
                    "(row 1): " +
                        why.substr(9) + "\n"),
            1);
}

// The first reload that sets an action starts the actions' task.
TEST_F(RealEximActionsTest, DryRunSetByAReloadFreezesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartWithActions("{}", /*wait_for_task=*/false));
  sb_.WriteConfig(R"({"actions": {"local_script": "hold", "dry_run": true}})");
  sb_.Signal(SIGHUP);
  ASSERT_TRUE(sb_.WaitForLog("[Actions] Acting on findings stored after row 0", 10s))
      << sb_.ServiceLog();
  ASSERT_NO_FATAL_FAILURE(Script(kHome, 10, "Offer", "MWLAB_DELIVERIES=0"));
  EXPECT_EQ(Actions(1), std::vector<std::string>{"dry run: would hold 10 messages"})
      << sb_.ServiceLog();
  const std::string listing = QueueListing();
  EXPECT_EQ(CountOf(listing, "<mwlabweb@mwlab.example>\n"), 10) << listing;
  EXPECT_EQ(CountOf(listing, "frozen"), 0);
  EXPECT_EQ(CountOf(sb_.ServiceLog(), "Action on local_script " + kHome +
                                          " (row 1): dry run: would hold 10 messages\n"),
            1);
}

// One shared Exim user (PHP running as one account for every site) submitting from two
// customers' directories and a whitelisted one, with ACL variables in every spool
// header (acl_c0; acl_m_subject; acl_m1, the subject with each "%%" a line feed). A hold
// freezes the counted directory's messages and nothing else; the authenticated user's
// hold finds -auth_id past the variables, and a subject that spells "-local" on a line
// of its own changes nothing.
class RealEximSharedUserTest : public RealEximActionsTest {
 protected:
  std::string LabEnv() const override { return "MWLAB_QUEUE_ONLY=1 MWLAB_ACL_VARS=1"; }
};

TEST_F(RealEximSharedUserTest, HoldFreezesOnlyWhatTheFindingCounted) {
  const std::string site_a = "/home/custa/public_html";
  const std::string site_b = "/home/custb/public_html";
  const std::string whitelisted = site_a + "/wp-admin";
  // Made by root, readable by all: the shared user can run scripts there.
  std::filesystem::create_directories(lab_ + whitelisted);
  std::filesystem::create_directories(lab_ + site_b);
  for (const std::string& dir :
       {std::string("/home/custa"), std::string("/home/custb"), site_a, site_b, whitelisted}) {
    std::filesystem::permissions(lab_ + dir, std::filesystem::perms(0755));
  }
  ASSERT_NO_FATAL_FAILURE(
      StartWithActions(R"({"whitelist_cwd_prefixes": [")" + whitelisted +
                       R"("], "actions": {"local_script": "hold", "authenticated": "hold"}})"));

  ASSERT_NO_FATAL_FAILURE(Script(site_b, 4, "Newsletter", "MWLAB_DELIVERIES=0"));
  ASSERT_NO_FATAL_FAILURE(Script(whitelisted, 3, "Password reset", "MWLAB_DELIVERIES=0"));
  ASSERT_NO_FATAL_FAILURE(Script(site_a, 10, "Offer%%-local", "MWLAB_DELIVERIES=0"));
  ASSERT_NO_FATAL_FAILURE(Smtp("client", "mwlabuser@mwlab.example", 10,
                               "Invoice%%-local%%-host_auth x", "MWLAB_DELIVERIES=0"));
  EXPECT_EQ(Actions(2), (std::vector<std::string>{"held 10 messages", "held 10 messages"}))
      << sb_.ServiceLog();
  EXPECT_EQ(
      sb_.Query("SELECT cwd, sender, timeinterval FROM emailreports ORDER BY id"),
      (Rows{{site_a, "mwlabweb@mwlab.example", "10/m"}, {"", "mwlabuser@mwlab.example", "10/m"}}));
  // The IDs each finding counted, stored with its row.
  std::vector<std::string> script = Arrivals("mwlabweb@mwlab.example");
  std::vector<std::string> smtp = Arrivals("mwlabuser@mwlab.example");
  ASSERT_EQ(script.size(), 17u);
  ASSERT_EQ(smtp.size(), 10u);
  const auto id_of = [](const std::string& line) {
    return line.substr(20, line.find(' ', 20) - 20);
  };
  Rows counted;
  for (size_t i = 7; i < 17; ++i) counted.push_back({"1", id_of(script[i])});
  for (const std::string& line : smtp) counted.push_back({"2", id_of(line)});
  EXPECT_EQ(sb_.Query("SELECT id, message_id FROM finding_messages ORDER BY rowid"), counted);

  // Exim's own listing: exactly the counted ones are frozen; site B's four and the
  // whitelisted directory's three, all of the same Exim user, are not.
  std::vector<std::string> frozen, unfrozen;
  for (const QueuedMessage& m : ParseQueueListing(QueueListing())) {
    (m.frozen ? frozen : unfrozen).push_back(m.id);
  }
  std::vector<std::string> want_frozen, want_unfrozen;
  for (const auto& row : counted) want_frozen.push_back(row[1]);
  for (size_t i = 0; i < 7; ++i) want_unfrozen.push_back(id_of(script[i]));
  std::sort(frozen.begin(), frozen.end());
  std::sort(unfrozen.begin(), unfrozen.end());
  std::sort(want_frozen.begin(), want_frozen.end());
  std::sort(want_unfrozen.begin(), want_unfrozen.end());
  EXPECT_EQ(frozen, want_frozen);
  EXPECT_EQ(unfrozen, want_unfrozen);

  // What real Exim wrote: the variables before -auth_id and -local, a value over lines.
  const std::string header_file = lab_ + "/header";
  ASSERT_EQ(Lab("run " + lab_ + " /usr/sbin/exim4 -C /etc/exim4/exim4.conf -Mvh " +
                id_of(script[16]) + " > " + header_file),
            0);
  const std::string header = ReadFile(header_file);
  EXPECT_NE(header.find("\n-aclc 0 16\nlocal submission\n--aclm _subject 13\nOffer%%-local\n"
                        "--aclm 1 12\nOffer\n-local\n"),
            std::string::npos)
      << header;
  EXPECT_LT(header.find("\n--aclm 1 12\n"), header.find("\n-auth_id mwlabweb\n")) << header;
  Result<SpoolHeader> parsed = ParseSpoolHeader(id_of(script[16]), header);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_TRUE(parsed.value().local);
  EXPECT_TRUE(parsed.value().frozen);
  EXPECT_EQ(parsed.value().authId, "mwlabweb");

  EXPECT_EQ(CountOf(sb_.ServiceLog(),
                    "Action on local_script " + site_a + " (row 1): held 10 messages\n"),
            1);
  EXPECT_EQ(CountOf(sb_.ServiceLog(),
                    "Action on authenticated mwlabuser@mwlab.example (row 2): held 10 messages\n"),
            1);
}

// Customers who choose where their scripts stand, how they call sendmail and whom Exim
// returns their mail to (any account may set -f, as on cPanel), against Exim's real
// queue: mwlabweb is customer A, mwlabweb2 customer B.
class RealEximAttributionTest : public RealEximActionsTest {
 protected:
  std::string LabEnv() const override {
    return "MWLAB_QUEUE_ONLY=1 MWLAB_UNTRUSTED_SET_SENDER=1 " + Selector();
  }
  virtual std::string Selector() const { return ""; }

  // `count` messages through `sendmail ARGS` by ACCOUNT standing in DIR; with `to`
  // false their headers name no recipient.
  void Sendmail(const std::string& account, const std::string& dir, int count,
                const std::string& args, bool to = true) {
    const std::string headers = to ? "To: c@remote.example\\nSubject: News" : "Subject: News";
    ASSERT_EQ(AsAccount(account, "cd " + Quote(dir) + " && for i in $(seq " +
                                     std::to_string(count) + "); do printf '" + headers +
                                     "\\n\\nHello\\n' | /usr/sbin/sendmail " + args +
                                     // Exim fails a message without recipients.
                                     (to ? "" : " || true") + "; done"),
              0);
  }

  void EachCustomerCountsForItself() {
    ASSERT_NO_FATAL_FAILURE(StartWithActions(R"({"actions": {"local_script": "hold"}})"));
    const std::string site_b = "/home/mwlabweb2/public_html";
    // B's nine from A's web root, then A's one: each counts for its own submitter.
    ASSERT_NO_FATAL_FAILURE(Sendmail("mwlabweb2", kHome, 9, "-t -i"));
    ASSERT_NO_FATAL_FAILURE(Sendmail("mwlabweb", kHome, 1, "-t -i"));
    // B from a system directory: counted for B.
    ASSERT_NO_FATAL_FAILURE(Sendmail("mwlabweb2", "/usr/bin", 10, "-t -i"));
    // A's one `sendmail -bs` session of twelve messages, from its shop directory.
    ASSERT_EQ(AsAccount("mwlabweb",
                        "cd shop && { echo 'EHLO x'; sleep 0.1; for i in $(seq 12); do "
                        "echo 'MAIL FROM:<mwlabweb@mwlab.example>'; sleep 0.05; "
                        "echo \"RCPT TO:<s$i@remote.example>\"; sleep 0.05; echo DATA; "
                        "sleep 0.05; printf 'Subject: s\\n\\nHi\\n.\\n'; sleep 0.05; done; "
                        "echo QUIT; } | /usr/sbin/sendmail -bs >/dev/null"),
              0);
    // B's backscatter: no recipient in the headers, the whole message returned to -f.
    ASSERT_NO_FATAL_FAILURE(
        Sendmail("mwlabweb2", site_b, 10, "-t -i -f target@remote.example", false));
    // The shared web user in A's web root.
    ASSERT_EQ(Lab("run " + lab_ + " setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c " +
                  Quote("cd " + kHome +
                        " && for i in $(seq 10); do printf 'To: w$i@remote.example\\nSubject: "
                        "W\\n\\nHi\\n' | /usr/sbin/sendmail -t -i; done")),
              0);
    ASSERT_TRUE(sb_.WaitForRows(4, 20s)) << sb_.ServiceLog();
    KeepEximLog(Selector().empty() ? "attribution.log" : "attribution-pid.log");
    const auto uid_of = [](const char* account) {
      const passwd* pw = ::getpwnam(account);
      return pw == nullptr ? std::string("?") : std::to_string(pw->pw_uid);
    };
    const std::string uid_a = uid_of("mwlabweb");
    const std::vector<std::string> actions = Actions(4);
    EXPECT_EQ(
        sb_.Query("SELECT cwd, sender, account, uid, submitter, timeinterval, remarks FROM "
                  "emailreports ORDER BY id"),
        (Rows{
            {"/usr/bin", "mwlabweb2@mwlab.example", "mwlabweb2", "NULL", "mwlabweb2", "10/m", ""},
            {kHome + "/shop", "mwlabweb@mwlab.example", "mwlabweb", uid_a, "mwlabweb", "10/m", ""},
            {site_b, "<>", "NULL", "NULL", "NULL", "10/m", std::string(kRemarksSubmitterUnknown)},
            {kHome, "nobody@mwlab.example", "mwlabweb", uid_a, "nobody", "10/m",
             "submitted by a shared web user"}}))
        << sb_.ServiceLog();
    ASSERT_EQ(actions.size(), 4u);
    EXPECT_EQ(actions[0], "held 10 messages");
    // The session's ten at the finding and the two it counted after it.
    EXPECT_EQ(actions[1], "held 12 messages");
    // The bounces name no account: the log does not say who submitted them.
    EXPECT_TRUE(actions[2].starts_with("skipped: ")) << actions[2];
    EXPECT_EQ(actions[3], "held 10 messages") << sb_.ServiceLog();
    EXPECT_EQ(CountOf(sb_.ServiceLog(), "High Sent Rate per Minute " + kHome + " 10\n"), 1);
  }
};

TEST_F(RealEximAttributionTest, EachCustomerCountsForItself) { EachCustomerCountsForItself(); }

class RealEximAttributionPidTest : public RealEximAttributionTest {
 protected:
  std::string Selector() const override { return "MWLAB_LOG_SELECTOR=+pid"; }
};

TEST_F(RealEximAttributionPidTest, EachCustomerCountsForItself) { EachCustomerCountsForItself(); }

// Customer mwlabweb2 writes lines of its choosing into the log through directory names
// that hold line feeds, aimed at the login mwlabuser@mwlab.example and at its domain's
// account mwlabweb. Every arrival of such a stretch counts for nothing, each stretch is
// one Forged finding that names at most the owner of the directory with the line feeds,
// and the holds on logins and accounts freeze none of the victim's real mail.
class RealEximForgedTest : public RealEximActionsTest {
 protected:
  std::string LabEnv() const override { return "MWLAB_QUEUE_ONLY=1 " + Selector(); }
  virtual std::string Selector() const { return ""; }

  void ForgedStretchesCountForNothing() {
    sb_.MakeServiceDirs();
    std::ofstream(sb_.OptDir() + "/mailwarden/app/data/userdomains")
        << "mwlab.example: mwlabweb\nmwlab2.example: mwlabweb2\n";
    ASSERT_NO_FATAL_FAILURE(
        StartWithActions(R"({"min_threshold": 5, "account_min_threshold": 5, )"
                         R"("account_map": "/opt/mailwarden/app/data/userdomains", )"
                         R"("actions": {"authenticated": "hold", "account": "hold"}})"));
    // The victim's one real message, queued.
    ASSERT_NO_FATAL_FAILURE(
        Smtp("client", "mwlabuser@mwlab.example", 1, "Invoice", "MWLAB_DELIVERIES=0"));
    // A world-writable directory of mwlabweb's, lent to everyone.
    const std::string shared = kHome + "/shared";
    ASSERT_EQ(AsAccount("mwlabweb", "mkdir -m 1777 shared && chmod 711 /home/mwlabweb"), 0);

    // `arr LOGIN N TAG`: N stamped authenticated arrivals of LOGIN ("fresh": a new
    // mailbox of the victim's domain on each), one line each; the '/' in each subject
    // keeps every name component under 255 bytes. `tails`: 80 fake " 1 args: " tails.
    const std::string prelude =
        "nl=$(printf '\\nx'); nl=${nl%x}; now=$(date '+%F %T')\n"
        "arr() { a=; k=0; while [ $k -lt $2 ]; do l=$1; [ \"$l\" = fresh ] && "
        "l=v$3$k@mwlab.example\n"
        "  a=\"$a${nl}$now 1xdXh7-0002sX-$3$k <= $l H=(x) [192.0.2.10]:4000 P=esmtpa "
        "A=dovecot_login:$l S=400 T=\\\"Cheap/pills\\\" for r@remote.example\"\n"
        "  k=$((k+1)); done; }\n"
        "tails() { t=; k=0; while [ $k -lt 80 ]; do t=\"$t${nl}q 1 args: r/$k\"; "
        "k=$((k+1)); done; }\n"
        "last=\"${nl}$now cwd=/home/mwlabweb2/public_html\"\n";
    // Attack 5: the name lookups used up by the fake tails, the directories kept; at
    // the victim's login, then at its account.
    ASSERT_EQ(
        AsAccount("mwlabweb2",
                  prelude + "tails\n"
                            "for set in 'mwlabuser@mwlab.example a' 'fresh b'; do\n"
                            "  arr ${set% *} 10 ${set#* }; d=\"${set#* } 1 args: z$a$t$last\"\n"
                            "  mkdir -p \"$d\" && (cd \"$d\" && printf 'QUIT\\r\\n' | "
                            "/usr/sbin/sendmail -bs >/dev/null) || exit 1\n"
                            "done\n"),
        0);
    // Attack 6: in the lent directory, the tree renamed away as soon as Exim greets (its
    // directory line is written by then), or at once while Exim starts, ten times. A
    // rename before Exim reads its working directory logs the new name (no line feeds:
    // no stretch); one after Exim wrote the line and before the service read it leaves
    // nothing on disk to tell the fake lines from Exim's own.
    constexpr int kRaces = 10;
    ASSERT_EQ(AsAccount("mwlabweb2",
                        prelude + "cd " + shared + " || exit 1\n" + "for i in $(seq " +
                            std::to_string(kRaces) +
                            "); do\n"
                            "  arr mwlabrace$i@mwlab.example 5 $i; d=\"r$i 1 args: z$a$last\"\n"
                            "  mkdir -p \"$d\" || exit 1; top=\"${d%%/*}\"\n"
                            "  if [ $((i % 2)) = 0 ]; then\n"
                            "    (cd \"$d\" && { sleep 0.3; printf 'QUIT\\r\\n'; } | "
                            "/usr/sbin/sendmail -bs | { read -r g; mv -- \"" +
                            shared + "/$top\" \"" + shared +
                            "/gone$i\"; cat >/dev/null; })\n"
                            "  else\n"
                            "    (cd \"$d\" && { printf 'QUIT\\r\\n' | /usr/sbin/sendmail -bs "
                            ">/dev/null & sleep 0.00$((i / 2)); mv -- \"" +
                            shared + "/$top\" \"" + shared +
                            "/gone$i\"; wait; })\n"
                            "  fi\n"
                            "done\n"),
              0);
    // Each race's directory line is a stretch: of 5 fake arrivals when Exim read its
    // directory before the rename, else of the 4 below the first '/' (the top of the
    // tree ends in the first subject's '/'), still on disk under "goneN".
    const std::string exim_now = ReadFile(EximLog()).substr(offset_);
    size_t logged = 0;
    size_t early = 0;
    for (const std::string& line : Lines(exim_now)) {
      if (!HasLogStamp(line)) continue;
      if (line.find("cwd=" + shared + "/r") != std::string::npos) ++logged;
      if (line.find("cwd=" + shared + "/gone") != std::string::npos) ++early;
    }
    EXPECT_EQ(logged + early, static_cast<size_t>(kRaces)) << exim_now;
    ASSERT_TRUE(sb_.WaitForRows(2 + static_cast<int>(logged + early), 10s)) << sb_.ServiceLog();
    std::this_thread::sleep_for(1s);  // room for a wrong finding
    KeepEximLog(Selector().empty() ? "forged-attacks.log" : "forged-attacks-pid.log");

    // Exim wrote every fake arrival as a line of its own.
    const std::string exim = ReadFile(EximLog()).substr(offset_);
    int fake = 0;
    for (const std::string& line : Lines(exim)) {
      if (HasLogStamp(line) && line.find(" 1xdXh7-0002sX-") == 19) ++fake;
    }
    EXPECT_EQ(static_cast<size_t>(fake), 20 + 5 * logged + 4 * early) << exim;

    const Rows rows = sb_.Query(
        "SELECT kind, source, sender, account, uid, cwd, remarks FROM emailreports ORDER BY id");
    ASSERT_EQ(rows.size(), 2u + logged + early) << sb_.ServiceLog();
    const passwd* pw = ::getpwnam("mwlabweb2");
    ASSERT_NE(pw, nullptr);
    const std::string attacker_uid = std::to_string(pw->pw_uid);
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::vector<std::string>& r = rows[i];
      EXPECT_EQ(r[0], "forged_log_lines") << i;
      EXPECT_EQ(r[1], "Forged Log Lines") << i;
      EXPECT_EQ(r[2], "") << i;  // never a sender
      if (i < 2) {
        // The directories are still there: their owner is known.
        EXPECT_EQ(r[3], "mwlabweb2") << i;
        EXPECT_EQ(r[4], attacker_uid) << i;
        EXPECT_EQ(r[5], "/home/mwlabweb2/public_html/" + std::string(i == 0 ? "a" : "b")) << i;
        EXPECT_TRUE(r[6] == kUnprovenRemarks || r[6] == kKernelRemarks) << r[6];
      } else {
        // Seen before the rename, the attacker's; after it, nobody. Never the owner of
        // the lent directory.
        EXPECT_TRUE((r[3] == "mwlabweb2" && r[4] == attacker_uid) ||
                    (r[3] == "NULL" && r[4] == "NULL"))
            << i << " " << r[3];
        EXPECT_TRUE(r[5].starts_with(shared + "/r") || r[5].starts_with(shared + "/gone"))
            << i << " " << r[5];
      }
    }
    int renamed_first = 0;
    for (size_t i = 2; i < rows.size(); ++i) renamed_first += rows[i][3] == "NULL" ? 1 : 0;
    std::cout << "[ info     ] of " << kRaces << " races: " << early
              << " renamed before Exim read its directory, " << renamed_first
              << " renamed after Exim's line and before the service looked\n";
    for (const std::string& record : Findings()) {
      EXPECT_EQ(record.find("High "), std::string::npos) << record;
    }
    // The victim's real message is in the queue, not frozen.
    const std::string listing = QueueListing();
    EXPECT_EQ(CountOf(listing, "<mwlabuser@mwlab.example>\n"), 1) << listing;
    EXPECT_EQ(CountOf(listing, "frozen"), 0) << listing;
  }
};

TEST_F(RealEximForgedTest, ForgedStretchesCountForNothing) { ForgedStretchesCountForNothing(); }

class RealEximForgedPidTest : public RealEximForgedTest {
 protected:
  std::string Selector() const override { return "MWLAB_LOG_SELECTOR=+pid"; }
};

TEST_F(RealEximForgedPidTest, ForgedStretchesCountForNothing) { ForgedStretchesCountForNothing(); }

// Exim receives mail without pause while Debian's logrotate configuration for Exim
// (daily, compress, delaycompress, nocreate: Exim itself opens the new log) rotates its
// main log 20 times: every arrival Exim logged, in whichever file, is counted once.
TEST_F(RealEximTest, LogrotateSoakCountsEveryArrivalOnce) {
  if (Sh("command -v logrotate >/dev/null && command -v curl >/dev/null") != 0) {
    GTEST_SKIP() << "logrotate or curl is not installed";
  }
  ASSERT_NO_FATAL_FAILURE(StartService(R"({"metrics_listen": "127.0.0.1:9469"})"));
  ASSERT_TRUE(sb_.WaitForLog("[Metrics] Serving Prometheus metrics", 10s)) << sb_.ServiceLog();
  const std::string log = EximLog();
  // nocreate: Exim opens the next log itself, as in Debian's Debian-exim-owned
  // /var/log/exim4.
  ASSERT_EQ(Sh("chown Debian-exim " + sb_.VarLogDir()), 0);
  const std::string conf = lab_ + "/logrotate.conf";
  {
    std::ofstream(conf) << log
                        << " {\n\tdaily\n\tmissingok\n\trotate 30\n\tcompress\n"
                           "\tdelaycompress\n\tnotifempty\n\tnocreate\n}\n";
  }
  // Every arrival line in the main log and its rotated (possibly compressed) copies.
  auto arrivals_logged = [&] {
    FILE* p = ::popen(("cat " + log + " 2>/dev/null; for f in " + log +
                       ".*; do [ -e \"$f\" ] && zcat -f \"$f\"; done")
                          .c_str(),
                      "r");
    std::string text;
    char buf[65536];
    for (size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
      text.append(buf, n);
    if (p != nullptr) ::pclose(p);
    int count = 0;
    for (const std::string& line : Lines(text)) {
      count += line.find(" <= ") != std::string::npos &&
               line.find(" A=dovecot_login:mwlabuser@mwlab.example ") != std::string::npos;
    }
    return count;
  };
  const int before = arrivals_logged();
  auto counted = [&] {
    FILE* p = ::popen(
        ("ip netns exec " + SrvNetns() + " curl -sS --max-time 5 http://127.0.0.1:9469/metrics")
            .c_str(),
        "r");
    std::string text;
    char buf[65536];
    for (size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
      text.append(buf, n);
    if (p != nullptr) ::pclose(p);
    const std::string key = "mailwarden_arrivals_total{class=\"authenticated\"} ";
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size());
  };

  std::atomic<bool> sending{true};
  std::atomic<bool> send_failed{false};
  std::thread sender([&] {
    // The lab's wait for deliveries reads the current main log, which rotations empty.
    while (sending.load()) {
      if (Lab("smtp " + lab_ + " client mwlabuser@mwlab.example 5 'Soak'", "MWLAB_DELIVERIES=0") !=
          0) {
        send_failed.store(true);
        return;
      }
    }
  });
  const std::string state = lab_ + "/logrotate.state";
  int rotations = 0;
  for (int r = 0; r < 20; ++r) {
    std::this_thread::sleep_for(1200ms);
    struct stat st {};
    // nocreate: until Exim writes again there is nothing to rotate.
    bool written = false;
    for (int i = 0; i < 1000 && !written; ++i) {
      written = ::stat(log.c_str(), &st) == 0 && st.st_size > 0;
      if (!written) std::this_thread::sleep_for(10ms);
    }
    // A rotation counts only when the log was moved away: logrotate also succeeds when
    // it finds nothing to rotate.
    struct stat after;
    if (Sh("logrotate -f -s " + state + " " + conf) == 0 && written &&
        (::stat(log.c_str(), &after) != 0 || after.st_ino != st.st_ino)) {
      ++rotations;
    }
  }
  sending.store(false);
  sender.join();
  // With nocreate the service can only name a rotation once Exim has made the new file:
  // the sender may have finished before the last rotation, so one more message makes it.
  EXPECT_EQ(Lab("smtp " + lab_ + " client mwlabuser@mwlab.example 1 'Soak'", "MWLAB_DELIVERIES=0"),
            0);
  const int logged = arrivals_logged() - before;
  int seen = -1;
  for (int i = 0; i < 200 && (seen = counted()) != logged; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(send_failed.load());
  EXPECT_EQ(rotations, 20);
  EXPECT_GE(logged, 40);  // some 80 in 24 s on the 2-core machine
  EXPECT_EQ(seen, logged) << sb_.ServiceLog().substr(0, 4000);
  EXPECT_GE(CountOf(sb_.ServiceLog(), "File was likely rotated (Event: "), rotations);
  EXPECT_TRUE(sb_.Running());
}

// Exim logging to syslog as well as to its own file (MWLAB_SYSLOG), the lab's real
// rsyslogd writing /var/log/mail.log in its traditional or RFC 3339 format: `replay
// --syslog` of mail.log makes the findings and the summary that a replay of Exim's own
// main log makes for the same traffic. The traffic has entries Exim gives syslog in
// parts: a message with sixty recipients (cut for length, in two) and a customer's directory
// whose name holds line feeds and a fake arrival (cut at each line feed); another
// program's line stands among Exim's, and a rejection is there twice (main and reject
// log).
class RealEximSyslogTest : public RealEximTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (Sh("command -v rsyslogd >/dev/null") != 0) {
      GTEST_SKIP() << "rsyslog is not installed (scripts/install-deps installs it with the "
                      "test set)";
    }
    RealEximTest::SetUp();
  }
  std::string LabEnv() const override { return std::string("MWLAB_SYSLOG=") + GetParam(); }
};

TEST_P(RealEximSyslogTest, ReplayOfMailLogMakesTheMainLogsFindings) {
  std::string many;
  for (int i = 1; i <= 60; ++i) many += "recipient" + std::to_string(i) + "@remote.example,";
  ASSERT_NO_FATAL_FAILURE(Script(kHome, 1, "Many", "MWLAB_TO=" + many + "last@remote.example"));
  ASSERT_NO_FATAL_FAILURE(Script(kHome, 11, "Claim your prize now"));
  ASSERT_EQ(Sh("logger -u \"$(" + kLab + " syslog-socket " + lab_ +
               ")\" -p mail.info -t 'postfix/smtpd[77]' 'connect from unknown[192.0.2.99]'"),
            0);
  ASSERT_NO_FATAL_FAILURE(Smtp("client", "mwlabspam@mwlab.example", 10, "Offer"));
  // A rejection: Exim writes it to syslog twice (main and reject log).
  ASSERT_NO_FATAL_FAILURE(Smtp("client", "-", 1, "Hi",
                               "MWLAB_REJECTED=1 MWLAB_FROM=outsider@evil.example "
                               "MWLAB_TO=victim@elsewhere.example"));

  // Last: a replay cannot tell where a forged stretch ends within its second (no
  // directories to look at), and takes the lines after it in that second as the
  // customer's.
  ASSERT_EQ(AsAccount("mwlabweb",
                      "nl=$(printf '\\nx'); nl=${nl%x}\n"
                      "d=\"$HOME/a${nl}$(date '+%F %T') 1xdXh7-0002sX-0Z <= "
                      "mwlabuser@mwlab.example H=(x) [192.0.2.10]:4000 P=esmtpa "
                      "A=dovecot_login:mwlabuser@mwlab.example S=400 for r@remote.example${nl}x\"\n"
                      "mkdir -p \"$d\" && cd \"$d\" && printf 'QUIT\\r\\n' | /usr/sbin/sendmail "
                      "-bs >/dev/null"),
            0);
  // rsyslogd writes on its own time: until mail.log has every delivery the main log has.
  const std::string mail_log = sb_.VarLogDir() + "/mail.log";
  for (int i = 0; i < 250 && CountOf(ReadFile(mail_log), " Completed\n") !=
                                 CountOf(ReadFile(EximLog()), " Completed\n");
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string syslog = ReadFile(mail_log);
  ASSERT_EQ(CountOf(syslog, " Completed\n"), CountOf(ReadFile(EximLog()), " Completed\n"));
  EXPECT_NE(syslog.find("]: [1/2] "), std::string::npos) << "no entry cut for length";
  EXPECT_NE(syslog.find("]: [1\\3] "), std::string::npos) << "no entry cut at a line feed";
  EXPECT_EQ(CountOf(syslog, " rejected RCPT <victim@elsewhere.example>: relay not permitted\n"), 2);
  if (std::string(GetParam()) == "rfc3339") {
    EXPECT_TRUE(HasLogStamp(syslog.substr(0, 10) + " " + syslog.substr(11, 8) + " "))
        << syslog.substr(0, 200);
  }
  KeepEximLog(std::string("syslog-") + GetParam() + ".log");
  if (const char* dir = std::getenv("MW_KEEP_EXIM_LOG"); dir != nullptr && *dir != '\0') {
    std::ofstream(std::string(dir) + "/mail-" + GetParam() + ".log") << syslog;
  }

  sb_.MakeServiceDirs();
  for (const char* format : {"json", "text"}) {
    const CommandRun own = sb_.Run({"replay", "/var/log/exim_mainlog", "--format", format});
    const CommandRun from_syslog =
        sb_.Run({"replay", "--syslog", "/var/log/mail.log", "--format", format});
    ASSERT_EQ(own.status, 0) << own.err;
    ASSERT_EQ(from_syslog.status, 0) << from_syslog.err;
    EXPECT_EQ(from_syslog.err, own.err);
    std::vector<std::string> own_lines = Lines(own.out);
    std::vector<std::string> syslog_lines = Lines(from_syslog.out);
    ASSERT_FALSE(own_lines.empty());
    ASSERT_FALSE(syslog_lines.empty());
    if (std::string(format) == "json") {
      // The summary: the same, and the postfix line skipped.
      nlohmann::json own_summary = nlohmann::json::parse(own_lines.back());
      nlohmann::json syslog_summary = nlohmann::json::parse(syslog_lines.back());
      EXPECT_EQ(syslog_summary["syslog_skipped"], 2) << syslog_lines.back();
      EXPECT_FALSE(syslog_summary.contains("syslog_dropped_parts")) << syslog_lines.back();
      syslog_summary.erase("syslog_skipped");
      EXPECT_EQ(syslog_summary, own_summary);
      // The script's minute, the user's minute, the forged directory.
      EXPECT_EQ(own_summary["by_source"][" Local Directory"], 1) << own_lines.back();
      EXPECT_EQ(own_summary["by_source"]["Authenticated User"], 1) << own_lines.back();
      EXPECT_EQ(own_summary["findings"], 3) << own_lines.back();
      own_lines.pop_back();
      syslog_lines.pop_back();
    } else {
      const std::string skipped =
          "  syslog lines skipped (other programs, not Exim's shape, reject-log copies): 2, parts "
          "of Exim's lines "
          "that did not complete: 0";
      std::erase(syslog_lines, skipped);
    }
    EXPECT_EQ(syslog_lines, own_lines) << format;
  }
}

// The live service on the syslog file (exim_log "syslog:/var/log/mail.log") stores the
// rows that a replay of Exim's own main log gives for the same traffic.
TEST_P(RealEximSyslogTest, LiveServiceOnMailLogStoresTheMainLogsFindings) {
  const std::string mail_log = sb_.VarLogDir() + "/mail.log";
  for (int i = 0; i < 250 && !std::filesystem::exists(mail_log); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(mail_log));
  sb_.MakeServiceDirs();
  sb_.WriteConfig(
      R"({"hourly_threshold": 8, "min_threshold": 6, "exim_log": "syslog:/var/log/mail.log"})");
  sb_.Start({.netns = SrvNetns(), .binds = {{lab_ + "/home", "/home"}}});
  ASSERT_TRUE(sb_.WaitForLog("Watching /var/log/mail.log", 10s)) << sb_.ServiceLog();
  ASSERT_NO_FATAL_FAILURE(FiveFindingsTraffic());

  const CommandRun run = sb_.Run({"replay", "/var/log/exim_mainlog", "--config",
                                  "/opt/mailwarden/app/data/daz_conf.json", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Rows stored = StoredColumns(sb_);
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(ReplayedRows(run.out, nullptr), stored);
}

INSTANTIATE_TEST_SUITE_P(Formats, RealEximSyslogTest, ::testing::Values("traditional", "rfc3339"));

// The account behind every finding, with the two ways a customer spreads its sending.
class RealEximAccountsTest : public RealEximTest {
 protected:
  // The panel's map of this lab: each customer's mail domain.
  void WriteDomainMap() {
    sb_.MakeServiceDirs();
    std::ofstream(sb_.OptDir() + "/mailwarden/app/data/userdomains")
        << "mwlab.example: mwlabweb\nmwlab2.example: mwlabweb2\n*: nobody\n";
  }
  Rows AccountRows() const {
    return sb_.Query(
        "SELECT kind, account, uid, source, sender, cwd, authsender, timeinterval, remarks "
        "FROM emailreports ORDER BY id");
  }
  static constexpr const char* kMapSetting =
      R"("account_map": "/opt/mailwarden/app/data/userdomains")";
};

// Four messages from four directories made for them and two through the customer's
// mailbox login, within a minute: no directory and no login comes near its own
// threshold, the account reaches its own, and its finding names them. Another
// customer's newsletter of eight messages stays under its raised account limit.
TEST_F(RealEximAccountsTest, SpreadingOverNewDirectoriesAndALoginGivesOneAccountFinding) {
  ASSERT_NO_FATAL_FAILURE(WriteDomainMap());
  ASSERT_NO_FATAL_FAILURE(
      StartService(std::string(R"({"account_min_threshold": 6, )") + kMapSetting +
                   R"(, "limits": {"accounts": {"mwlabweb2": {"hourly": 500, "minute": 100}}}})"));
  const std::vector<std::string> start = StartRecords();
  EXPECT_NE(std::find(start.begin(), start.end(),
                      "[Accounts] Domain owner map /opt/mailwarden/app/data/userdomains: 2 "
                      "domains of 2 accounts"),
            start.end())
      << sb_.ServiceLog();

  ASSERT_EQ(Lab("local " + lab_ + " mwlabweb2 /home/mwlabweb2/public_html 8 Newsletter"), 0);
  for (int i = 1; i <= 4; ++i) {
    const std::string dir = kHome + "/run" + std::to_string(i);
    ASSERT_EQ(AsAccount("mwlabweb", "mkdir " + dir), 0);
    ASSERT_NO_FATAL_FAILURE(Script(dir, 1, "Offer " + std::to_string(i)));
  }
  ASSERT_NO_FATAL_FAILURE(Smtp("client", "mwlabuser@mwlab.example", 2, "Offer"));
  ASSERT_TRUE(sb_.WaitForRows(1, 10s)) << sb_.ServiceLog();
  ASSERT_TRUE(sb_.WaitForLog("Report saved successfully.", 10s));
  std::this_thread::sleep_for(1s);  // room for a wrong finding of the newsletter

  const std::string dirs =
      kHome + "/run1 (1), " + kHome + "/run2 (1), " + kHome + "/run3 (1), " + kHome + "/run4 (1)";
  EXPECT_EQ(AccountRows(),
            (Rows{{"account", "mwlabweb", "NULL", "Account", "mwlabweb", dirs,
                   "mwlabuser@mwlab.example (2)", "6/m",
                   "Account total 6 in 1 minute; senders: mwlabweb@mwlab.example (4), "
                   "mwlabuser@mwlab.example (2)"}}));
  EXPECT_EQ(Findings(),
            (std::vector<std::string>{
                "High Account Rate per Minute mwlabweb 6 (directories: " + dirs +
                    "; senders: mwlabweb@mwlab.example (4), mwlabuser@mwlab.example (2); logins: "
                    "mwlabuser@mwlab.example (2))",
                "Report saved successfully."}));

  const CommandRun found = sb_.Run({"findings", "--account", "mwlabweb", "--format", "csv"});
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(CountOf(found.out, "\r\n"), 2) << found.out;  // the header and the row
  EXPECT_EQ(sb_.Run({"findings", "--account", "mwlabweb2", "--format", "csv"}).out,
            std::string("time,reference_id,source,sender,cwd,authsender,timeinterval,remarks,"
                        "transaction_log\r\n"));
  const CommandRun check = sb_.Run({"check"});
  EXPECT_NE(check.out.find("  domain owner map /opt/mailwarden/app/data/userdomains: 2 domains "
                           "of 2 accounts\n"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("  account thresholds: off per hour, 6/m per minute"), std::string::npos)
      << check.out;
}

// Without +arguments no local submission has a directory: each counts as a relay under
// its envelope sender. A script that names a new sender, in another customer's domain,
// on every message is counted whole for its own U= account, and for no one else.
class RealEximRotatingSendersTest : public RealEximAccountsTest {
 protected:
  std::string LabEnv() const override {
    return "MWLAB_BASE_SELECTOR='+subject +received_recipients +incoming_port' "
           "MWLAB_UNTRUSTED_SET_SENDER=1";
  }
};

TEST_F(RealEximRotatingSendersTest, EveryArrivalCountsForTheSubmittingAccount) {
  ASSERT_NO_FATAL_FAILURE(WriteDomainMap());
  ASSERT_NO_FATAL_FAILURE(
      StartService(std::string(R"({"account_hourly_threshold": 8, )") + kMapSetting + "}"));
  ASSERT_EQ(AsAccount("mwlabweb",
                      "for i in 1 2 3 4 5 6 7 8 9; do printf 'Subject: Offer %s\\n\\nHello\\n' $i "
                      "| /usr/sbin/sendmail -i -f n$i@mwlab2.example customer$i@remote.example; "
                      "done"),
            0);
  ASSERT_TRUE(sb_.WaitForRows(1, 10s)) << sb_.ServiceLog();
  ASSERT_TRUE(sb_.WaitForLog("Report saved successfully.", 10s));
  std::this_thread::sleep_for(1s);
  KeepEximLog("rotating-senders.log");
  const std::vector<std::string> arrivals = Arrivals("n8@mwlab2.example");
  ASSERT_EQ(arrivals.size(), 1u);
  ASSERT_NE(arrivals[0].find(" U=mwlabweb P=local "), std::string::npos) << arrivals[0];
  EXPECT_EQ(AccountRows(),
            (Rows{{"account", "mwlabweb", "NULL", "Account", "mwlabweb", "", "", "8/h",
                   "Account total 8 in 1 hour; senders: n1@mwlab2.example (1), n2@mwlab2.example "
                   "(1), n3@mwlab2.example (1), n4@mwlab2.example (1), n5@mwlab2.example (1)"}}));
  const Rows stored = sb_.Query("SELECT transaction_log FROM emailreports");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], arrivals[0]);
}

}  // namespace
}  // namespace mw::testing
