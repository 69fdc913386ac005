// What `check` says about the Exim log: the lines it cannot read, the fields missing
// from the arrivals, and how a fix is worded for Debian's Exim.
#include "commands/check_command.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_system.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before a check runs. Opening truncates, which lets a test replace the default config. The parent
// directory must already exist.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The files and paths of one imaginary host, in a temporary directory of its own. `dir` is
// declared first because the paths are built from it and members are destroyed in reverse order,
// which keeps it alive longest.
struct CheckSetUp {
  testing::TempDir dir{"mw-check"};
  CheckPaths paths;
  testing::FakeClock clock;
  explicit CheckSetUp(const std::string& log, bool debian) {
    Write(dir / "config.json", "{}");
    Write(dir / "mainlog", log);
    paths.config = dir / "config.json";
    paths.eximLogCandidates = {dir / "mainlog"};
    paths.serviceLog = dir / "service.log";
    paths.eventDb = dir / "events.db";
    paths.debianEximDir = dir / "exim4";
    // Not created here: a missing directory means a host without systemd, and the tests of the
    // unit's rights and of the helper create it to switch systemd on. The helper's socket is
    // likewise a path without a file at first.
    paths.systemdRuntime = dir / "no-systemd";
    paths.eximHelperSocket = dir / "exim.sock";
    // The directory has to come first, since Write cannot create it. With these two in place the
    // advice names Debian's macro file and adds the note on the non-split setup.
    if (debian) {
      std::filesystem::create_directory(dir / "exim4");
      Write(dir / "exim4/update-exim4.conf.conf", "dc_use_split_config='false'\n");
    }
  }
};

// Adds no separator: the line must bring its own newline, or the copies run together. A count of 0
// or less gives an empty log.
std::string Repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

// One arrival without its time stamp, so that a case can put the stamp form it tests in front. It
// comes from a remote host and carries T=, so three readable copies give "3 arrivals (0 local)"
// and "T= on 3".
const char kArrival[] =
    "1xdJ64-0006v1-0a <= u@example.com H=(pc) [192.0.2.10]:4711 P=esmtpsa A=login:u S=1 "
    "T=\"x\" for b@example.org\n";

// The share of unreadable lines decides the status: 2 of 2 fails the check, while 1 of 3 is
// mentioned and leaves it at 0. The last two logs hold the same local arrival, with neither T= nor
// a cwd= line, and differ in the Debian directory alone, which changes how the fix is worded.
TEST(CheckCommandTest, TheEximLogAsTheServiceReadsIt) {
  const struct {
    const char* name;
    std::string log;
    bool debian;
    int status;
    std::vector<std::string> want;
  } cases[] = {
      {"every stamp form is read",
       "2026-12-15 03:21:00.296 " + std::string(kArrival) + "2026-12-15 03:21:00 +0100 [77] " +
           kArrival + "2026-12-15 03:21:00.296 -0530 " + kArrival,
       false,
       0,
       {"last 3 lines: 3 arrivals (0 local), 0 cwd= lines, T= on 3 arrivals",
        "Result: the service would start\n"}},
      {"syslog lines",
       Repeat("Dec 15 19:05:27 host exim[24891]: 2026-12-15 19:05:27 " + std::string(kArrival), 3) +
           "Dec 15 19:05:28 host CRON[1]: (root) CMD (true)\n",
       false,
       1,
       {"3 lines look like Exim's message lines but cannot be read; the first: Dec 15 19:05:27",
        "holds syslog lines (3 of the last 4): set \"exim_log\" to \"syslog:",
        "Result: the service would start, but cannot read what it needs from the Exim log:\n"}},
      {"a stamp the service does not know",
       Repeat("2026/12/15 19:05:27 " + std::string(kArrival), 2),
       false,
       1,
       {"2 of the last 2 lines of the Exim log look like Exim's message lines but are not in a "
        "form the service reads"}},
      {"a few unreadable lines among readable ones",
       "2026-12-15 03:21:00 " + std::string(kArrival) + "2026-12-15 03:21:00 " + kArrival +
           "x 1xdJ64-0006v1-0b Completed\n",
       false,
       0,
       {"1 of the last 3 lines of the Exim log look like Exim's message lines but cannot be "
        "read"}},
      {"no subjects, no directories: Debian's way named",
       "2026-12-15 03:21:00 1xdJ64-0006v1-0b <= acct@server.example U=acct P=local S=1 for "
       "a@example.org\n",
       true,
       1,
       {"add +arguments to Exim's log_selector (Debian: set MAIN_LOG_SELECTOR",
        "add +subject to Exim's log_selector (Debian: set MAIN_LOG_SELECTOR",
        "exim4/exim4.conf.localmacros", "has no effect with the default non-split"}},
      {"no subjects, elsewhere",
       "2026-12-15 03:21:00 1xdJ64-0006v1-0b <= acct@server.example U=acct P=local S=1 for "
       "a@example.org\n",
       false,
       1,
       {"add +subject to Exim's log_selector\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckSetUp s(c.log, c.debian);
    const CheckReport r = RunCheck(s.paths, RealFileSystem(), s.clock);
    EXPECT_EQ(r.status, c.status) << r.text;
    for (const std::string& w : c.want)
      EXPECT_NE(r.text.find(w), std::string::npos) << w << "\n" << r.text;
    if (!c.debian) {
      EXPECT_EQ(r.text.find("MAIN_LOG_SELECTOR"), std::string::npos) << r.text;
    }
  }
}

// With exim_log "syslog:PATH" the sample is of Exim's lines unwrapped from the file.
TEST(CheckCommandTest, ASyslogFileIsSampledThroughTheUnwrapping) {
  // Three processes: one process's line repeated would be taken as its reject-log copy.
  const auto exim_line = [](int pid) {
    // Two stamps in one line: syslog's, with host and tag, then Exim's own. The unwrapping has to
    // drop the first part for the rest to read as an arrival.
    return "Dec 15 19:05:27 host exim[" + std::to_string(pid) + "]: 2026-12-15 19:05:27 " +
           kArrival;
  };
  const std::string other = "Dec 15 19:05:28 host CRON[1]: (root) CMD (true)\n";
  for (const bool with_exim : {true, false}) {
    SCOPED_TRACE(with_exim ? "Exim's lines among others" : "no line of Exim's");
    CheckSetUp s(with_exim ? exim_line(1) + other + exim_line(2) + exim_line(3) : other, false);
    // The raw strings are cut around the path, giving {"exim_log": "syslog:DIR/mainlog"}. With the
    // prefix, lines that fail the check as a plain Exim log are accepted.
    Write(s.paths.config, R"({"exim_log": "syslog:)" + (s.dir / "mainlog") + R"("})");
    const CheckReport r = RunCheck(s.paths, RealFileSystem(), s.clock);
    // Expected in both runs: the caution belongs to the syslog setting, whatever the file holds.
    EXPECT_NE(r.text.find("any local account can write lines tagged exim"), std::string::npos)
        << r.text;
    if (with_exim) {
      EXPECT_EQ(r.status, 0) << r.text;
      EXPECT_NE(r.text.find("last 4 lines written through syslog: 3 of them Exim's\n"
                            "  last 3 lines: 3 arrivals (0 local), 0 cwd= lines, T= on 3"),
                std::string::npos)
          << r.text;
    } else {
      EXPECT_EQ(r.status, 1) << r.text;
      EXPECT_NE(r.text.find("none of the last 1 lines of "), std::string::npos) << r.text;
    }
  }
}

// A dated log's "today" is the clock's, not the machine's.
TEST(CheckCommandTest, ADatedLogIsNamedForTheClocksDate) {
  CheckSetUp s(Repeat(std::string("2026-03-07 12:00:00 ") + kArrival, 3), false);
  // The default candidate no longer exists after this, so the log has to be found through the %D
  // pattern in the config.
  std::filesystem::rename(s.dir / "mainlog", s.dir / "mainlog-20260307");
  Write(s.paths.config, R"({"exim_log": ")" + (s.dir / "mainlog-%D") + R"("})");
  // %D becomes 20260307 from this time. Noon UTC is still 7 March in zones from twelve hours
  // behind to just under twelve ahead.
  s.clock.SetWall(std::chrono::sys_days(std::chrono::year{2026} / 3 / 7) + std::chrono::hours(12));
  const CheckReport r = RunCheck(s.paths, RealFileSystem(), s.clock);
  EXPECT_NE(r.text.find("  today's file: " + (s.dir / "mainlog-20260307") + "\n  " +
                        (s.dir / "mainlog-20260307") + ": found, "),
            std::string::npos)
      << r.text;
}

// The account settings and the domain owner map as the service would read them: a map
// that cannot be used is a warning, never a reason not to start.
TEST(CheckCommandTest, TheDomainOwnerMapAndAccountThresholds) {
  CheckSetUp s(Repeat(std::string("2026-03-07 12:00:00 ") + kArrival, 3), false);
  const std::string map = s.dir / "owners";
  Write(s.paths.config, R"({"account_hourly_threshold": 300, "account_map": ")" + map + R"("})");
  const CheckReport missing = RunCheck(s.paths, RealFileSystem(), s.clock);
  EXPECT_NE(missing.text.find("Accounts:\n  account thresholds: 300/h per hour, off per minute; "
                              "at most 10000 accounts\n  domain owner map " +
                              map + ": not usable\n"),
            std::string::npos)
      << missing.text;
  EXPECT_NE(missing.text.find("  - the domain owner map " + map + ": stat " + map +
                              ": no such file or directory (logins of the domains it does not "
                              "give count without an account)\n"),
            std::string::npos)
      << missing.text;
  EXPECT_NE(missing.text.find("Result: the service would start"), std::string::npos);

  // The owner may follow a colon or plain white space. The third line has no owner, so it is
  // skipped and reported by its number, leaving 2 domains of 2 accounts.
  Write(map, "a.example: custa\nb.example custb\nbroken\n");
  const CheckReport good = RunCheck(s.paths, RealFileSystem(), s.clock);
  EXPECT_NE(good.text.find("  domain owner map " + map + ": 2 domains of 2 accounts\n"),
            std::string::npos)
      << good.text;
  EXPECT_NE(good.text.find("1 malformed lines skipped (the first is line 3)"), std::string::npos);
}

// The limits in force, most specific scope first, names sorted and escaped.
TEST(CheckCommandTest, ShowsTheLimitsInForce) {
  CheckSetUp s(Repeat(kArrival, 3), false);
  const std::string none = RunCheck(s.paths, RealFileSystem(), s.clock).text;
  EXPECT_NE(none.find("\n  limits: (none)\n"), std::string::npos) << none;
  Write(s.paths.config, R"({"limits": {
      "accounts": {"shop": {"hourly": 300, "minute": 20}, "ashop": {"minute": 3}},
      "domains": {"Shop.example": {"hourly": 500}},
      "directories": {"/home/shop/news\u001b[2J": {"hourly": 2000, "minute": 100}},
      "logins": {"news@shop.example": {"hourly": 1000}}}})");
  const std::string text = RunCheck(s.paths, RealFileSystem(), s.clock).text;
  EXPECT_NE(text.find("  limits (each window from the first entry that sets it: directory, login "
                      "or sender, then domain, then account, then the thresholds above):\n"
                      "    directories \"/home/shop/news\\x1b[2J\": 2000/hr, 100/m\n"
                      "    logins \"news@shop.example\": 1000/hr\n"
                      "    domains \"Shop.example\": 500/hr\n"
                      "    accounts \"ashop\": 3/m\n"
                      "    accounts \"shop\": 300/hr, 20/m\n"),
            std::string::npos)
      << text;
}

// Which detector of direct SMTP would run: the hook where it loads, the capture in its
// place (with a warning) where it does not, or the capture alone.
TEST(CheckCommandTest, SaysWhichDirectSmtpDetectorWouldRun) {
  // Answers the probe from `error`, so that both outcomes can be tested without loading a BPF
  // program or holding the rights for it. Attach gives an error instead of a hook, because a check
  // may try the program but must not put it to work.
  class ProbedHooks final : public ConnectHooks {
   public:
    std::optional<std::string> error;
    std::string probed;
    Result<std::unique_ptr<ConnectHook>> Attach(const std::string&, const ConnectPolicy&) override {
      return Error("not in check");
    }
    Status Probe(const std::string& dir) override {
      probed = dir;
      if (error) return Error(*error);
      return OkStatus();
    }
  };
  // The block mode is tried with a probe that succeeds and one that fails. On failure the warning
  // ends in "and blocks nothing"; for a dry run, which would not have blocked anyway, it stops at
  // "packet capture", and the newline in the expected text pins that.
  const struct {
    const char* config;
    std::optional<std::string> probe_error;
    std::string line;
    std::string warning;  // "" for none
  } cases[] = {
      {"{}", std::nullopt,
       "direct SMTP detector: none (direct_smtp_guard off, libpcap not \"enable\")", ""},
      {R"({"libpcap": "enable"})", std::nullopt,
       "direct SMTP detector: packet capture (libpcap \"enable\")", ""},
      {R"({"direct_smtp_guard": {"mode": "block", "cgroup": "/sys/fs/cgroup/x"}})", std::nullopt,
       "direct SMTP detector: connection hook (direct_smtp_guard block), attached to "
       "/sys/fs/cgroup/x: the program loads here; the unit needs CAP_BPF, CAP_NET_ADMIN and "
       "CAP_PERFMON, which mailwarden-generator adds (after a change of the mode: systemctl "
       "daemon-reload && systemctl restart mailwarden)",
       ""},
      {R"({"direct_smtp_guard": {"mode": "block", "cgroup": "/sys/fs/cgroup/x"}})",
       "load the BPF program: operation not permitted",
       "direct SMTP detector: packet capture, in place of the connection hook (block), which "
       "cannot load here: load the BPF program: operation not permitted",
       "direct_smtp_guard is block but the connection hook cannot load here (load the BPF "
       "program: operation not permitted): the service falls back to packet capture and blocks "
       "nothing"},
      {R"({"direct_smtp_guard": {"mode": "block", "dry_run": true, "cgroup": "/x"}})", "no",
       "packet capture, in place of the connection hook (block, dry run), which cannot load "
       "here: no",
       "direct_smtp_guard is block, dry run but the connection hook cannot load here (no): the "
       "service falls back to packet capture\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    CheckSetUp s(Repeat("2026-12-15 03:21:00 " + std::string(kArrival), 3), false);
    Write(s.paths.config, c.config);
    ProbedHooks hooks;
    hooks.error = c.probe_error;
    const CheckReport r = RunCheck(s.paths, RealFileSystem(), s.clock, &hooks);
    EXPECT_NE(r.text.find(c.line), std::string::npos) << r.text;
    // The empty case needs its own branch: an empty string is found at position 0 of any text, so
    // searching for it would prove nothing.
    if (!c.warning.empty()) {
      EXPECT_NE(r.text.find(c.warning), std::string::npos) << r.text;
    } else {
      EXPECT_EQ(r.text.find("cannot load"), std::string::npos) << r.text;
    }
  }
}

// Under systemd, whether the unit grants the hook's rights is told by the generated
// drop-in: missing while the guard is set warns, left over while it is off is named.
TEST(CheckCommandTest, SaysWhetherTheUnitGrantsTheConnectionHooksRights) {
  const std::string apply = "systemctl daemon-reload && systemctl restart mailwarden";
  // The line about the rights depends on the guard's mode, on systemd and on the drop-in file.
  // Without systemd nothing is said even with the guard on. With the guard off, a drop-in still
  // there gets a line but no warning.
  const struct {
    const char* config;
    bool systemd;
    bool dropIn;
    std::string line;  // "" for no line about the rights
    bool warns;
  } cases[] = {
      {R"({"direct_smtp_guard": "detect"})", false, false, "", false},
      {"{}", true, false, "", false},
      {R"({"direct_smtp_guard": "detect"})", true, true,
       "  connection hook rights: granted to the unit by DROPIN (the service has them once "
       "restarted after it was written)\n",
       false},
      {R"({"direct_smtp_guard": "block"})", true, false,
       "  connection hook rights: missing from the unit (no DROPIN)\n", true},
      {"{}", true, true,
       "  connection hook rights: still granted to the unit by DROPIN, though "
       "direct_smtp_guard is off (" +
           apply + " drops them)\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config) + (c.systemd ? " systemd" : "") +
                 (c.dropIn ? " drop-in" : ""));
    CheckSetUp s(Repeat("2026-12-15 03:21:00 " + std::string(kArrival), 3), false);
    Write(s.paths.config, c.config);
    if (c.systemd) std::filesystem::create_directory(s.paths.systemdRuntime);
    // Set in all cases, also where no file follows: the answer has to come from the file's
    // existence, for which the content "x" is enough.
    s.paths.generatedGuardDropIn = s.dir / "connect-guard.conf";
    if (c.dropIn) Write(s.paths.generatedGuardDropIn, "x");
    const CheckReport r = RunCheck(s.paths, RealFileSystem(), s.clock);
    // The drop-in's path is known once the temporary directory exists, so the table holds the word
    // DROPIN, swapped here for the path on a copy. It occurs at most once in a line, and 6 is its
    // length.
    std::string line = c.line;
    if (const size_t at = line.find("DROPIN"); at != std::string::npos) {
      line.replace(at, 6, s.paths.generatedGuardDropIn);
    }
    if (line.empty()) {
      EXPECT_EQ(r.text.find("connection hook rights"), std::string::npos) << r.text;
    } else {
      EXPECT_NE(r.text.find(line), std::string::npos) << r.text;
    }
    const std::string warning =
        "direct_smtp_guard is block but the service's unit lacks the connection hook's CAP_BPF, "
        "CAP_NET_ADMIN and CAP_PERFMON: the hook cannot load under it (run: " +
        apply + ")";
    // Comparing the two booleans checks both directions: the warning must be there when `warns` is
    // set and absent when it is not.
    EXPECT_EQ(r.text.find(warning) != std::string::npos, c.warns) << r.text;
  }
}

// Under systemd, holds and mail alerts need the helper's socket; the exit status stays
// that of a service that would start.
TEST(CheckCommandTest, HoldsAndMailAlertsNeedTheEximHelperUnderSystemd) {
  // The common part of the warning; what needs the helper stands before it: "holds ", "mail alerts
  // " or both joined.
  const std::string missing = "cannot work under the service's unit: the Exim helper's socket ";
  // A hold needs the helper even in a dry run, while a command action or a webhook does not and
  // gets no section. Without systemd the service runs Exim itself, so a missing socket does no
  // harm there.
  const struct {
    const char* config;
    bool systemd;
    bool socket;
    std::string want;  // in the output; empty: no helper section at all
    bool warns;
  } cases[] = {
      {R"({"actions": {"local_script": "hold"}})", true, false, "holds " + missing, true},
      {R"({"actions": {"authenticated": "hold", "dry_run": true}})", true, false,
       "holds " + missing, true},
      {R"({"alerts": {"email_to": ["a@example.com"]}})", true, false, "mail alerts " + missing,
       true},
      {R"({"alerts": {"email_to": ["a@example.com"]}, "actions": {"local_relay": "hold"}})", true,
       false, "holds and mail alerts " + missing, true},
      {R"({"actions": {"local_script": "hold"}})", true, true,
       "  listening: under its unit the service hands holds to it\n", false},
      {R"({"actions": {"local_script": "hold"}})", false, false,
       "  systemd does not run here: the service runs Exim itself for holds\n", false},
      {R"({"actions": {"local_script": "command", "command": ["/bin/true"]}})", true, false, "",
       false},
      {R"({"alerts": {"webhook_url": "https://hooks.example.com/x"}})", true, false, "", false},
  };
  for (const auto& c : cases) {
    CheckSetUp s("", false);
    Write(s.paths.config, c.config);
    if (c.systemd) std::filesystem::create_directory(s.paths.systemdRuntime);
    // bind creates the socket's file and close leaves it behind. Nothing here calls listen, so the
    // file is what the expected "listening" line rests on.
    if (c.socket) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      // Zeroed because strncpy copies at most one byte less than the array holds, and the last
      // byte has to stay 0. A longer path would be cut and the socket bound elsewhere, so the
      // temporary directory's path must be short.
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, s.paths.eximHelperSocket.c_str(), sizeof addr.sun_path - 1);
      // Fatal, since the expectations below mean nothing without the socket. bind refuses a path
      // that exists, which the case's fresh directory rules out.
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);
    }
    const CheckReport report = RunCheck(s.paths, RealFileSystem(), s.clock);
    if (c.want.empty()) {
      EXPECT_EQ(report.text.find("Exim helper"), std::string::npos) << c.config << report.text;
    } else {
      EXPECT_NE(report.text.find(c.want), std::string::npos) << c.config << report.text;
    }
    EXPECT_EQ(report.text.find(missing) != std::string::npos, c.warns) << c.config << report.text;
    EXPECT_EQ(report.status, 0) << c.config << report.text;  // a warning, not a failed start
  }
}

}  // namespace
}  // namespace mw
