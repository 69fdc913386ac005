// The administrator's side end to end, with the real binary: commands that never start
// a service, one instance, SIGTERM and SIGHUP, readiness and journal records as systemd
// would receive them, `check` and `status`, and Debian's Exim log and a symlinked log
// through logrotate's rotations.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/executables.h"
#include "support/datagram_sink.h"
#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The service log's stamp before a message: "YYYY/MM/DD HH:MM:SS ".
bool IsServiceLogStamp(std::string_view text) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

void AppendTo(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// Arrivals of distinct local-relay senders; with min_threshold 1 each is one finding.
std::string RelayLines(int from, int to) {
  std::string text;
  for (int n = from; n < to; ++n) {
    char id[32];
    snprintf(id, sizeof id, "1x%04d-%06d-0x", n % 10000, n);
    text += std::string("2026-12-15 03:21:00 ") + id + " <= s" + std::to_string(n) +
            "@example.com U=mwuser2 P=local S=527 T=\"Hello\" for alice@example.org\n";
  }
  return text;
}

// `n` messages of one local script (numbered from `first` for their IDs).
std::string ScriptLines(const std::string& dir, int first, int n) {
  std::string text;
  for (int i = first; i < first + n; ++i) {
    text += "2026-12-15 03:21:00 cwd=" + dir + " 3 args: /usr/sbin/sendmail -t -i\n";
    text += "2026-12-15 03:21:00 1xdJ64-0006v1-" + std::to_string(100 + i) +
            " <= acct@server.example U=acct P=local S=527 T=\"Newsletter\" for a@example.org\n";
  }
  return text;
}

int RowCount(const ServiceSandbox& sb) {
  auto rows = sb.Query("SELECT count(*) FROM emailreports");
  return rows.empty() ? -1 : std::stoi(rows[0][0]);
}

class AdminE2ETest : public ::testing::Test {
 protected:
  void Prepare(const std::string& config) {
    sb_.MakeServiceDirs();
    sb_.WriteConfig(config);
    sb_.AppendEximLog("");
  }
  void StartService(const SandboxOptions& options = {}) {
    sb_.Start(options);
    ASSERT_TRUE(sb_.WaitForLog("Watching /var/log/exim_mainlog (Starting offset: ", 10s))
        << sb_.ServiceLog() << sb_.Stderr();
  }
  ServiceSandbox sb_;
};

TEST_F(AdminE2ETest, CommandsNeverStartTheService) {
  MW_SKIP_UNLESS_E2E();
  Prepare("{}");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start;  // standard output starts with it
    std::string err;        // standard error contains it
  } cases[] = {
      {{"--help"}, 0, "Usage: mailwarden [COMMAND [OPTIONS]]\n", ""},
      {{"-h"}, 0, "Usage: mailwarden", ""},
      {{"check", "--help"}, 0, "Usage: mailwarden", ""},
      {{"--version"}, 0, "mailwarden 0.", ""},
      {{"--bogus"}, 2, "", "mailwarden: unknown option --bogus\n"},
      {{"start"}, 2, "", "mailwarden: unknown command start\n"},
      {{"check", "--config"}, 2, "", "check: --config needs a file"},
      {{"status", "now"}, 2, "", "status: unexpected now"},
      {{"status"}, 3, "mailwarden: not running\n", ""},
  };
  for (const Case& c : cases) {
    CommandRun run = sb_.Run(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << "\n" << run.out << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out_start)) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
  // Nothing a service opens or writes exists afterwards.
  EXPECT_FALSE(fs::exists(sb_.ServiceLogPath()));
  EXPECT_FALSE(fs::exists(sb_.EventDbPath()));
  EXPECT_TRUE(fs::is_empty(sb_.RunDir()));
}

TEST_F(AdminE2ETest, SecondInstanceIsRefusedAndNoRowIsDoubled) {
  MW_SKIP_UNLESS_E2E();
  Prepare(R"({"min_threshold": 10})");
  StartService();
  CommandRun second = sb_.Run({});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("CRITICAL: mailwarden is already running (pid " +
                            std::to_string(sb_.pid()) + ", lock /run/mailwarden/mailwarden.lock)"),
            std::string::npos)
      << second.err;
  // check and status only read: they run beside the service.
  CommandRun check = sb_.Run({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(sb_.Run({"status"}).status, 0);

  sb_.AppendEximLog(ScriptLines("/home/acct/public_html", 0, 10));
  ASSERT_TRUE(sb_.WaitForRows(1, 10s)) << sb_.ServiceLog();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(RowCount(sb_), 1);
  const std::string log = sb_.ServiceLog();
  EXPECT_EQ(CountOf(log, "High Sent Rate per Minute /home/acct/public_html 10\n"), 1) << log;
  EXPECT_EQ(CountOf(log, "Report saved successfully."), 1);
  EXPECT_EQ(CountOf(log, "[LogMon] Starting Exim Log Monitor..."), 1);
  EXPECT_EQ(CountOf(log, "already running"), 0);  // the refusal never touched the log
  EXPECT_TRUE(sb_.Running());
}

TEST_F(AdminE2ETest, SigtermDuringABurstLosesNoLoggedFinding) {
  MW_SKIP_UNLESS_E2E();
  Prepare(R"({"hourly_threshold": 1000000, "min_threshold": 1})");
  StartService();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int chunk = 0; chunk < 200 && !done; ++chunk) {
      sb_.AppendEximLog(RelayLines(chunk * 100, chunk * 100 + 100));
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(sb_.WaitForRows(300, 20s));
  sb_.Signal(SIGTERM);
  const std::optional<int> status = sb_.WaitExit(10s);
  done = true;
  writer.join();
  ASSERT_EQ(status, 0) << sb_.ServiceLog().substr(sb_.ServiceLog().size() - 2000);
  const std::string log = sb_.ServiceLog();
  const int logged = CountOf(log, "High Sent Rate per Minute s");
  EXPECT_GE(logged, 300);
  EXPECT_EQ(CountOf(log, "Report saved successfully."), logged);
  EXPECT_EQ(RowCount(sb_), logged);
  // One stop record, the last one.
  EXPECT_EQ(CountOf(log,
                    "Stopped on SIGTERM: the Exim log /var/log/exim_mainlog was read up to "
                    "offset "),
            1);
  const size_t last = log.rfind('\n', log.size() - 2);
  EXPECT_NE(log.find("Stopped on SIGTERM", last), std::string::npos) << log.substr(last);
  EXPECT_EQ(sb_.Stderr(), "");
}

TEST_F(AdminE2ETest, SighupReloadsKeepsCountsAndSurvivesABrokenFile) {
  MW_SKIP_UNLESS_E2E();
  Prepare(R"({"min_threshold": 10})");
  StartService();
  sb_.AppendEximLog(ScriptLines("/home/acct/public_html", 0, 6));
  // Six counted (the published state says so); the file now says 8: the eighth message
  // of the same minute is a finding.
  bool counted = false;
  for (int i = 0; i < 300 && !counted; ++i) {
    counted = sb_.Run({"status"}).out.find("messages tracked: 6\n") != std::string::npos;
    if (!counted) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(counted) << sb_.Run({"status"}).out;
  sb_.WriteConfig(R"({"min_threshold": 8, "whitelist_ips": ["192.0.2.7"]})");
  sb_.Signal(SIGHUP);
  ASSERT_TRUE(sb_.WaitForLog(
      "Configuration reloaded (SIGHUP): min_threshold 10 -> 8; whitelist_ips +\"192.0.2.7\"\n",
      10s))
      << sb_.ServiceLog();
  sb_.AppendEximLog(ScriptLines("/home/acct/public_html", 6, 2));
  ASSERT_TRUE(sb_.WaitForRows(1, 10s)) << sb_.ServiceLog();
  EXPECT_EQ(sb_.Query("SELECT timeinterval, reference_id FROM emailreports"),
            (Rows{{"8/m", "1xdJ64-0006v1-107"}}));
  EXPECT_EQ(CountOf(sb_.ServiceLog(), "High Sent Rate per Minute /home/acct/public_html 8\n"), 1);

  // A broken file: the running configuration stays, and says why.
  sb_.WriteConfig(R"({"min_threshold": 3,)");
  sb_.Signal(SIGHUP);
  ASSERT_TRUE(
      sb_.WaitForLog("Configuration reload failed, the running configuration stays: ", 10s));
  sb_.AppendEximLog(ScriptLines("/home/other/public_html", 20, 8));
  ASSERT_TRUE(sb_.WaitForRows(2, 10s)) << sb_.ServiceLog();
  EXPECT_EQ(sb_.Query("SELECT timeinterval, cwd FROM emailreports WHERE id = 2"),
            (Rows{{"8/m", "/home/other/public_html"}}));
  EXPECT_TRUE(sb_.Running());
  EXPECT_EQ(CountOf(sb_.ServiceLog(), "Failed to load config:"), 0);
}

// What systemd and journald receive: readiness only once the log is watched, reload and
// stop notifications, and every record plus a structured entry per finding.
TEST_F(AdminE2ETest, NotifyAndJournal) {
  MW_SKIP_UNLESS_E2E();
  Prepare(R"({"min_threshold": 10})");
  DatagramSink journal(sb_.RunDir() + "/systemd/journal/socket");
  DatagramSink notify(sb_.RunDir() + "/notify");
  SandboxOptions options;
  options.notify_socket = "/run/notify";
  StartService(options);
  ASSERT_TRUE(notify.WaitFor("READY=1", 10s));
  EXPECT_NE(sb_.ServiceLog().find("Watching /var/log/exim_mainlog"), std::string::npos);

  sb_.AppendEximLog(ScriptLines("/home/acct/public_html", 0, 10));
  ASSERT_TRUE(journal.WaitFor("MAILWARDEN_SENDER=acct@server.example\n", 10s));
  std::string finding;
  for (const std::string& d : journal.seen) {
    if (d.find("MESSAGE_ID=8d1f5c2e7a4b4f0c9e3d6a1b2c4f7e90\n") != std::string::npos) finding = d;
  }
  for (const char* field :
       {"MESSAGE=finding: acct@server.example 10/m (Local Directory)\n",
        "MAILWARDEN_SOURCE= Local Directory\n", "MAILWARDEN_INTERVAL=10/m\n",
        "MAILWARDEN_EXIM_ID=1xdJ64-0006v1-109\n", "MAILWARDEN_CWD=/home/acct/public_html\n",
        "SYSLOG_IDENTIFIER=mailwarden\n"}) {
    EXPECT_NE(finding.find(field), std::string::npos) << field << "\n" << finding;
  }
  // The service-log records themselves, as written to the file.
  ASSERT_TRUE(journal.WaitFor(
      "MESSAGE=High Sent Rate per Minute /home/acct/public_html 10\nPRIORITY=4\n", 5s));
  EXPECT_TRUE(journal.WaitFor("MESSAGE=Report saved successfully.\nPRIORITY=6\n", 5s));
  EXPECT_TRUE(notify.WaitFor("STATUS=Following /var/log/exim_mainlog: 1 findings", 5s));

  // A customer's directory named with terminal escapes and a right-to-left override: the
  // file and the journal show them escaped, the table keeps the bytes Exim logged.
  const std::string hostile =
      "/home/acct/\x1b[2J\x1b]0;pwned\x07\xe2\x80\xae"
      "php.jpg";
  const std::string shown = "/home/acct/\\x1b[2J\\x1b]0;pwned\\x07\\u202ephp.jpg";
  sb_.AppendEximLog(ScriptLines(hostile, 10, 10));
  ASSERT_TRUE(sb_.WaitForRows(2, 10s)) << sb_.ServiceLog();
  EXPECT_EQ(sb_.Query("SELECT cwd FROM emailreports WHERE id = 2"), (Rows{{hostile}}));
  ASSERT_TRUE(journal.WaitFor("MESSAGE=High Sent Rate per Minute " + shown + " 10\n", 5s));
  EXPECT_TRUE(journal.WaitFor("MAILWARDEN_CWD=" + shown + "\n", 5s));
  const std::string file = sb_.ServiceLog();
  EXPECT_EQ(CountOf(file, "High Sent Rate per Minute " + shown + " 10\n"), 1) << file;
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
  EXPECT_EQ(file.find("\xe2\x80\xae"), std::string::npos) << file;
  for (const std::string& d : journal.seen) {
    EXPECT_EQ(d.find('\x1b'), std::string::npos) << d;
  }

  sb_.Signal(SIGHUP);
  EXPECT_TRUE(notify.WaitFor("RELOADING=1", 10s));
  EXPECT_TRUE(journal.WaitFor("MESSAGE=Configuration reloaded (SIGHUP): nothing changed\n", 10s));
  sb_.Signal(SIGTERM);
  EXPECT_EQ(sb_.WaitExit(10s), 0);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 1s));
  EXPECT_TRUE(journal.WaitFor("MESSAGE=Stopped on SIGTERM", 1s));
}

// Every hold and every alert failing: `journalctl -p warning` shows both, the hold at
// error and the delivery at warning, while routine records stay at info. The file keeps
// its records as they always were.
TEST_F(AdminE2ETest, FailedHoldAndAlertDeliveryAreJournalWarnings) {
  MW_SKIP_UNLESS_E2E();
  // An Exim that refuses every queue command, over each binary the service would run; on
  // a machine without Exim the hold fails all the same.
  const std::string refusing = sb_.OptDir() + "/exim-refuses";
  std::ofstream(refusing) << "#!/bin/sh\necho 'exim: permission denied'\nexit 1\n";
  const std::string notify = sb_.OptDir() + "/notify";
  std::ofstream(notify) << "#!/bin/sh\necho 'queue unavailable'\nexit 75\n";
  ASSERT_EQ(::chmod(refusing.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(notify.c_str(), 0755), 0);
  SandboxOptions options;
  std::set<std::string> eximBinaries;
  for (const std::string& candidate : kEximBinaryCandidates) {
    std::error_code ec;
    const fs::path real = fs::canonical(candidate, ec);
    if (!ec) eximBinaries.insert(real.string());
  }
  for (const std::string& binary : eximBinaries) options.binds.emplace_back(refusing, binary);
  Prepare(R"({"hourly_threshold": 1000000, "min_threshold": 1,
              "actions": {"authenticated": "hold"}, "alerts": {"command": ["/opt/notify"]}})");
  DatagramSink journal(sb_.RunDir() + "/systemd/journal/socket");
  StartService(options);
  // Both tasks take up the rows stored after their start.
  ASSERT_TRUE(sb_.WaitForLog("[Actions] Acting on findings stored after row 0", 10s))
      << sb_.ServiceLog();
  ASSERT_TRUE(sb_.WaitForLog("Alerts on: command /opt/notify", 10s)) << sb_.ServiceLog();
  sb_.AppendEximLog(
      "2026-12-15 03:21:00 1xdJ64-0006v1-0a <= u1@example.com H=(pc) [192.0.2.10]:4711 "
      "P=esmtpsa A=dovecot_login:u1@example.com S=1 T=\"x\" for b@example.org\n");

  const std::string hold = journal.Entry(
      "MESSAGE=Action failed on authenticated u1@example.com (row 1): hold failed: ", 10s);
  EXPECT_NE(hold.find("\nPRIORITY=3\n"), std::string::npos) << hold << sb_.ServiceLog();
  if (!eximBinaries.empty()) {
    EXPECT_NE(hold.find("hold failed: exim -Mvh: exit 1: exim: permission denied"),
              std::string::npos)
        << hold;
  }
  const std::string alert = journal.Entry(
      "MESSAGE=Alert delivery failed: command /opt/notify: exit 75: queue unavailable; next "
      "attempt in ",
      10s);
  EXPECT_NE(alert.find("\nPRIORITY=4\n"), std::string::npos) << alert << sb_.ServiceLog();
  EXPECT_TRUE(journal.WaitFor("MESSAGE=Report saved successfully.\nPRIORITY=6\n", 5s));

  // The file: the stamp, then the message; no severity anywhere in it.
  const std::string file = sb_.ServiceLog();
  const std::string message =
      "Action failed on authenticated u1@example.com (row 1): hold failed: ";
  const size_t at = file.find(message);
  ASSERT_NE(at, std::string::npos) << file;
  const size_t newline = file.rfind('\n', at);
  const size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
  EXPECT_TRUE(IsServiceLogStamp(file.substr(lineStart, at - lineStart))) << file;
  EXPECT_EQ(CountOf(file, "PRIORITY"), 0) << file;
  sb_.Signal(SIGTERM);
  EXPECT_EQ(sb_.WaitExit(10s), 0);
}

TEST_F(AdminE2ETest, StatusReportsWhatTheServiceDoes) {
  MW_SKIP_UNLESS_E2E();
  Prepare(R"({"min_threshold": 10})");
  sb_.AppendEximLog("2026-12-15 03:00:00 old line\n");  // 29 bytes before the start
  StartService();
  sb_.AppendEximLog(ScriptLines("/home/acct/public_html", 0, 10));
  ASSERT_TRUE(sb_.WaitForRows(1, 10s));
  CommandRun run;
  for (int i = 0; i < 300; ++i) {
    run = sb_.Run({"status"});
    if (run.out.find("findings:         1 since start") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(run.status, 0);
  const std::string size = std::to_string(fs::file_size(sb_.EximLogPath()));
  for (const std::string& want :
       {"mailwarden: running (pid " + std::to_string(sb_.pid()) + ")\n",
        "  Exim log:         /var/log/exim_mainlog at offset " + size + "\n",
        std::string("  behind:           0 bytes\n"),
        std::string("  thresholds:       50/hr, 10/m\n"), std::string("  senders tracked:  1\n"),
        std::string("  messages tracked: 10\n"),
        std::string("  findings:         1 since start, last 20"),
        std::string("  packet monitor:   off\n")}) {
    EXPECT_NE(run.out.find(want), std::string::npos) << want << "\n" << run.out;
  }
  sb_.Kill();
  // The lock went with the process, whatever the state file still says.
  EXPECT_EQ(sb_.Run({"status"}).out, "mailwarden: not running\n");
}

// `check` on a table of set-ups: its warnings and its exit status.
TEST(CheckCommandE2ETest, Table) {
  MW_SKIP_UNLESS_E2E();
  const std::string good_log = ScriptLines("/home/acct/public_html", 0, 2) +
                               "2026-12-15 03:21:00 1xdJ64-0006v1-0a <= u@example.com "
                               "H=(pc) [192.0.2.10]:4711 P=esmtpsa A=dovecot_login:u@example.com "
                               "S=1 T=\"x\" for b@example.org\n";
  const std::string bare_log =  // Debian's default selector: no cwd=, no T=
      "2026-12-15 03:21:00 1xdJ64-0006v1-0b <= acct@server.example U=acct P=local S=1 for "
      "a@example.org\n";
  struct Case {
    const char* name;
    std::string config;  // empty: no file
    std::string log;     // at /var/log/exim_mainlog; empty: no log
    bool dirs = true;
    int status;
    std::vector<std::string> want;  // in standard output
    bool garbage_db = false;        // a file that is no SQLite database at the database's path
  } cases[] = {
      {"good",
       "{}",
       good_log,
       true,
       0,
       {"  hourly_threshold: 50/hr\n", "  packet monitor: off\n", "  alerts: off\n  actions: off\n",
        "  /var/log/exim_mainlog: found, ", "T= on 3 arrivals, A= on 1 arrivals",
        "add +pid to Exim's log_selector to pair them exactly",
        "Result: the service would start\n"}},
      {"with +pid",
       "{}",
       "2026-12-15 03:21:00 [11069] cwd=/home/acct/public_html 3 args: /usr/sbin/sendmail -t\n"
       "2026-12-15 03:21:00 [11069] 1xdJ64-0006v1-0c <= acct@server.example U=acct P=local "
       "S=1 T=\"x\" for a@example.org\n",
       true,
       0,
       {"1 arrivals (1 local), 1 cwd= lines, T= on 1 arrivals, A= on 0 arrivals, [pid] on 2 lines",
        "Result: the service would start\n"}},
      {"warnings only",
       R"({"hourly_treshold": 5, "libpcap": "Enable", "spam_patterns": ["(x"]})",
       good_log,
       true,
       0,
       {"did you mean \"hourly_threshold\"?", "libpcap is \"Enable\"",
        "spam_patterns entry \"(x\" is dropped: missing ): (?i)(x",
        "Result: the service would start\n"}},
      {"selector lacks fields",
       "{}",
       bare_log,
       true,
       1,
       {"add +arguments to Exim's log_selector", "add +subject to Exim's log_selector",
        "no arrival carries A=",
        "Result: the service would start, but cannot read what it needs from the Exim log:\n"}},
      {"broken configuration",
       R"({"hourly_threshold": "60"})",
       good_log,
       true,
       1,
       {"  does not load: json: cannot unmarshal string into config field hourly_threshold",
        "Result: the service would not start:\n"}},
      {"alerts and actions, the webhook's credentials masked",
       R"({"alerts": {"email_to": ["a@example.com"], "webhook_url": "https://u:s3cret@h.example/x",
           "command": ["/usr/local/bin/notify", "--flag"], "quiet_minutes": 5},
           "actions": {"local_script": "hold", "direct_smtp": "Command",
                       "command": ["/usr/local/bin/suspend"], "dry_run": true}})",
       good_log,
       true,
       0,
       {"  alerts: email to a@example.com; webhook https://***@h.example/x; command "
        "/usr/local/bin/notify --flag; quiet period 5 min\n",
        "  actions: local_script hold, local_relay none, authenticated none, direct_smtp command; "
        "command /usr/local/bin/suspend; dry run (logs what would be done, does nothing)\n"}},
      {"no configuration", "", good_log, true, 1, {"does not load: open "}},
      {"no Exim log",
       "{}",
       "",
       true,
       1,
       {"  /var/log/exim4/mainlog: not found\n", "no Exim log found"}},
      {"no service directories",
       "",
       good_log,
       false,
       1,
       {"cannot be opened for writing", "the event database cannot be created"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSandbox sb;
    if (c.dirs) sb.MakeServiceDirs();
    if (!c.config.empty()) sb.WriteConfig(c.config);
    if (!c.log.empty()) sb.AppendEximLog(c.log);
    if (c.garbage_db) AppendTo(sb.EventDbPath(), std::string(4096, 'x'));
    CommandRun run = sb.Run({"check"});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (const std::string& w : c.want)
      EXPECT_NE(run.out.find(w), std::string::npos) << w << "\n" << run.out;
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << run.out;
    EXPECT_EQ(fs::exists(sb.EventDbPath()), c.garbage_db);  // check never creates the database
  }
  // --config names another file; the service's own stays as it is.
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  sb.WriteConfig("{}");
  sb.AppendEximLog(good_log);
  AppendTo(sb.OptDir() + "/candidate.json", R"({"min_threshold": 4})");
  CommandRun run = sb.Run({"check", "--config", "/opt/candidate.json"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Configuration /opt/candidate.json:\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  min_threshold: 4/m\n"), std::string::npos) << run.out;
}

// Debian's own Exim log, and a link to it from cPanel's path, each through logrotate's
// default (create) rotations with lines written between and right after them: every
// line becomes a row.
TEST(DebianEximE2ETest, RotationsOfDebianLogAndLinkLoseNoLine) {
  MW_SKIP_UNLESS_E2E();
  if (Sh("command -v logrotate > /dev/null") != 0) GTEST_SKIP() << "logrotate not installed";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "symlink /var/log/exim_mainlog -> exim4/mainlog"
                      : "/var/log/exim4/mainlog");
    ServiceSandbox sb;
    sb.MakeServiceDirs();
    sb.WriteConfig(R"({"hourly_threshold": 1000000, "min_threshold": 1})");
    const std::string target = sb.VarLogDir() + "/exim4/mainlog";
    fs::create_directory(sb.VarLogDir() + "/exim4");
    AppendTo(target, "");
    if (link) fs::create_symlink("exim4/mainlog", sb.EximLogPath());
    const std::string followed = link ? "/var/log/exim_mainlog" : "/var/log/exim4/mainlog";
    const std::string conf = sb.OptDir() + "/../logrotate.conf";
    AppendTo(conf, target + " {\n  rotate 30\n  create 0640 root adm\n  nocompress\n}\n");
    sb.Start();
    ASSERT_TRUE(sb.WaitForLog("Watching " + followed + " (Starting offset: 0)...\n", 10s))
        << sb.ServiceLog();
    const int kRotations = 8;
    int next = 0;
    for (int r = 0; r < kRotations; ++r) {
      AppendTo(target, RelayLines(next, next + 20));
      next += 20;
      ASSERT_EQ(Sh("logrotate -f -s " + sb.OptDir() + "/../logrotate.state " + conf), 0);
      AppendTo(target, RelayLines(next, next + 5));  // at once into the new file
      next += 5;
    }
    ASSERT_TRUE(sb.WaitForRows(next, 20s)) << RowCount(sb) << " of " << next << " rows\n"
                                           << sb.ServiceLog().substr(0, 3000);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(RowCount(sb), next);
    EXPECT_EQ(sb.Query("SELECT count(DISTINCT sender) FROM emailreports"),
              (Rows{{std::to_string(next)}}));
    EXPECT_EQ(CountOf(sb.ServiceLog(), "File was likely rotated (Event: "), kRotations);
    EXPECT_TRUE(sb.Running());
  }
}

}  // namespace
}  // namespace mw::testing
