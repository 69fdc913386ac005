// The installed service's surroundings: the systemd unit's restrictions (applied with
// tests/support/run-as-unit, as systemd applies them) leave every feature working and
// each capability in the unit is one the service needs; the logrotate snippet's
// copytruncate keeps the service writing to its log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/guard_policy.h"
#include "support/child_cgroup.h"
#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSource = MW_SOURCE_DIR;
const std::string kUnitTemplate = kSource + "/packaging/mailwarden.service.in";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The connection hook's drop-in, as the unit generator writes it, in `dir`; its path.
std::string WriteGuardDropIn(const std::string& dir) {
  const std::string path = dir + "/connect-guard.conf";
  std::ofstream(path, std::ios::binary) << kGuardDropInText;
  return path;
}

// A network namespace with a veth pair, both ends up: interfaces that the packet
// monitor captures.
class Netns {
 public:
  Netns() : name_("mw-unit-" + std::to_string(::getpid())) {
    Sh("ip netns del " + name_ + " 2>/dev/null");
    ok_ = Sh("ip netns add " + name_) == 0 && Sh("ip -n " + name_ + " link set lo up") == 0 &&
          Sh("ip -n " + name_ + " link add mwu0 type veth peer name mwu1") == 0 &&
          Sh("ip -n " + name_ + " link set mwu0 up") == 0 &&
          Sh("ip -n " + name_ + " link set mwu1 up") == 0;
  }
  ~Netns() { Sh("ip netns del " + name_ + " 2>/dev/null"); }
  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// The service's directories as `make install` and the package create them, and an
// Exim log that belongs to another account with mode 0640, as Exim's own does.
void PrepareInstalledLayout(ServiceSandbox& sb, std::string_view config) {
  sb.MakeServiceDirs();
  for (const char* d :
       {"/mailwarden", "/mailwarden/logs", "/mailwarden/app", "/mailwarden/app/data"}) {
    ::chmod((sb.OptDir() + d).c_str(), 0750);
  }
  sb.WriteConfig(config);
  sb.AppendEximLog("");
  ASSERT_EQ(::chown(sb.EximLogPath().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(sb.EximLogPath().c_str(), 0640), 0);
}

// The service started through run-as-unit; its pid is the service's own (every
// wrapper execs the next).
class UnitRun {
 public:
  UnitRun(const ServiceSandbox& sb, const std::string& netns, std::vector<std::string> drops,
          const std::string& unit = kUnitTemplate) {
    std::vector<std::string> args = {kSource + "/tests/support/run-as-unit"};
    for (const std::string& d : drops) {
      args.push_back("--drop");
      args.push_back(d);
    }
    for (const std::string& a : {unit, sb.OptDir(), sb.VarLogDir(), netns, std::string("--"),
                                 std::string(MW_BINARY_PATH)}) {
      args.push_back(a);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    err_path_ = sb.OptDir() + "/../unit-stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(err, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~UnitRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string Stderr() const { return ReadFile(err_path_); }
  // The "Name:\tvalue" line of /proc/PID/status.
  std::string Status(const std::string& name) const {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + ":\t", 0) == 0) return line.substr(name.size() + 2);
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  std::string err_path_;
};

// Ten messages of one local script within a minute: one finding at the tenth.
std::string TenScriptMessages() {
  std::string text;
  for (int i = 1; i <= 10; ++i) {
    text += "2026-12-15 03:21:00 cwd=/home/mwunit/public_html 3 args: /usr/sbin/sendmail -t -i\n";
    text += "2026-12-15 03:21:00 1xdJ64-0006v1-" + std::to_string(10 + i) +
            " <= mwunit@server.example U=mwunit P=local S=527 T=\"Newsletter\" for a@example.org\n";
  }
  return text;
}

TEST(DeploymentE2ETest, UnitFilePassesSystemdAnalyzeVerify) {
  MW_SKIP_UNLESS_E2E();
  if (Sh("command -v systemd-analyze >/dev/null") != 0) GTEST_SKIP() << "systemd-analyze missing";
  ServiceSandbox sb;  // only for a scratch directory that is removed afterwards
  // The unit alone, and with the connection hook's drop-in (its [Service] section appended,
  // as systemd merges a drop-in).
  for (bool guard : {false, true}) {
    SCOPED_TRACE(guard ? "with connect-guard.conf" : "the unit alone");
    const std::string dir = sb.OptDir() + (guard ? "/guard" : "/plain");
    const std::string unit = dir + "/mailwarden.service";
    ASSERT_EQ(Sh("mkdir -p " + dir + " && sed 's|@SBINDIR@/mailwarden|" +
                 std::string(MW_BINARY_PATH) + "|' " + kUnitTemplate + " > " + unit),
              0);
    if (guard) {
      ASSERT_EQ(Sh("cat " + WriteGuardDropIn(dir) + " >> " + unit), 0);
    }
    EXPECT_EQ(Sh("systemd-analyze verify " + unit + " > " + unit + ".out 2>&1"), 0)
        << ReadFile(unit + ".out");
    EXPECT_EQ(ReadFile(unit + ".out"), "");
    // The unit's exposure as systemd rates it stays at 3.5 or below.
    ASSERT_EQ(Sh("systemd-analyze security --offline=yes --no-pager " + unit + " > " + unit +
                 ".security 2>&1"),
              0)
        << ReadFile(unit + ".security");
    const std::string report = ReadFile(unit + ".security");
    const std::string marker = "Overall exposure level for mailwarden.service: ";
    const size_t at = report.find(marker);
    ASSERT_NE(at, std::string::npos) << report;
    EXPECT_LE(std::stod(report.substr(at + marker.size())), 3.5) << report.substr(at);
    // The drop-in adds what the hook needs, and systemd reads it so.
    if (guard) {
      EXPECT_NE(report.find("✗ CapabilityBoundingSet=~CAP_BPF "), std::string::npos) << report;
      EXPECT_NE(report.find("(e.g. bpf is allowed)"), std::string::npos) << report;
    }
  }
}

// The Exim helper's socket and service: clean for systemd, and the helper, which may run
// Exim as root, still rated at most 3.5.
TEST(DeploymentE2ETest, HelperUnitsPassSystemdAnalyzeVerify) {
  MW_SKIP_UNLESS_E2E();
  if (Sh("command -v systemd-analyze >/dev/null") != 0) GTEST_SKIP() << "systemd-analyze missing";
  ServiceSandbox sb;
  const std::string dir = sb.OptDir();
  // A template is checked through an instance of it, as systemd starts one per connection.
  ASSERT_EQ(
      Sh("cp " + kSource + "/packaging/mailwarden-exim.socket " + dir +
         "/ && sed 's|@SBINDIR@/mailwarden|" + std::string(MW_BINARY_PATH) + "|' " + kSource +
         "/packaging/mailwarden-exim@.service.in > " + dir + "/mailwarden-exim@.service && cp " +
         dir + "/mailwarden-exim@.service " + dir + "/mailwarden-exim@0.service"),
      0);
  for (const std::string unit : {"mailwarden-exim.socket", "mailwarden-exim@0.service"}) {
    const std::string path = dir + "/" + unit;
    EXPECT_EQ(Sh("systemd-analyze verify " + path + " > " + path + ".out 2>&1"), 0)
        << ReadFile(path + ".out");
    EXPECT_EQ(ReadFile(path + ".out"), "") << unit;
  }
  const std::string path = dir + "/mailwarden-exim@0.service";
  ASSERT_EQ(Sh("systemd-analyze security --offline=yes --no-pager " + path + " > " + path +
               ".security 2>&1"),
            0)
      << ReadFile(path + ".security");
  const std::string report = ReadFile(path + ".security");
  const std::string marker = "Overall exposure level for mailwarden-exim@0.service: ";
  const size_t at = report.find(marker);
  ASSERT_NE(at, std::string::npos) << report;
  EXPECT_LE(std::stod(report.substr(at + marker.size())), 3.5) << report.substr(at);
}

// The lab of tests/support/exim-lab without Exim: a server namespace joined to a client
// namespace (192.0.2.10) by a veth pair, and a customer account, mwlabweb.
class Lab {
 public:
  // `exim_env`: with real Exim, started, and these variables for `exim-lab up`; null: the
  // lab's namespaces and accounts only.
  explicit Lab(const ServiceSandbox& sb, const char* exim_env = nullptr)
      : dir_(sb.OptDir() + "/../lab") {
    ok_ =
        exim_env == nullptr
            ? Sh("MWLAB_WITHOUT_EXIM=1 " + kTool + " up " + dir_ + " " + sb.VarLogDir()) == 0
            : Sh(std::string(exim_env) + " " + kTool + " up " + dir_ + " " + sb.VarLogDir()) == 0 &&
                  Sh(kTool + " start " + dir_) == 0;
  }
  // mwlabweb runs sendmail from its public_html `count` times.
  int Local(int count) const {
    return Sh(kTool + " local " + dir_ + " mwlabweb /home/mwlabweb/public_html " +
              std::to_string(count) + " Hello");
  }
  ~Lab() { Sh(kTool + " down " + dir_); }
  bool ok() const { return ok_; }
  std::string SrvNetns() const {
    std::ifstream f(dir_ + "/lab.env");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("SRV=", 0) == 0) return line.substr(4);
    }
    return "";
  }
  // mwlabweb connects to port 25 of 192.0.2.10 itself (from inside `cgroup` when given).
  int DirectSmtp(const ChildCgroup* cgroup = nullptr) const {
    const std::string command = kTool + " direct-smtp " + dir_ + " mwlabweb";
    return Sh(cgroup != nullptr ? cgroup->Inside(command) : command);
  }

 private:
  const std::string kTool = kSource + "/tests/support/exim-lab";
  std::string dir_;
  bool ok_ = false;
};

TEST(DeploymentE2ETest, ServiceWorksUnderTheUnitsRestrictions) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  ASSERT_NO_FATAL_FAILURE(PrepareInstalledLayout(sb, "{\"libpcap\": \"enable\"}"));
  Lab lab(sb);
  ASSERT_TRUE(lab.ok());
  UnitRun run(sb, lab.SrvNetns(), {});
  ASSERT_TRUE(sb.WaitForLog("Watching /var/log/exim_mainlog (Starting offset: 0)...\n", 10s))
      << sb.ServiceLog() << run.Stderr();
  ASSERT_TRUE(sb.WaitForLog("[PcapMon] Starting Packet Monitor (Port 25)...\n", 10s))
      << sb.ServiceLog();

  // Exactly the unit's two capabilities (CAP_DAC_READ_SEARCH = 2, CAP_NET_RAW = 13),
  // no new privileges.
  EXPECT_EQ(run.Status("CapEff"), "0000000000002004");
  EXPECT_EQ(run.Status("CapBnd"), "0000000000002004");
  EXPECT_EQ(run.Status("CapAmb"), "0000000000000000");
  EXPECT_EQ(run.Status("NoNewPrivs"), "1");

  // Reading the 0640 Exim log of another account, counting, and writing the finding
  // under the otherwise read-only file system.
  sb.AppendEximLog(TenScriptMessages());
  ASSERT_TRUE(sb.WaitForRows(1, 10s)) << sb.ServiceLog();
  EXPECT_EQ(sb.Query("SELECT source, sender, cwd, timeinterval FROM emailreports"),
            (ServiceSandbox::Rows{{" Local Directory", "mwunit@server.example",
                                   "/home/mwunit/public_html", "10/m"}}));
  std::string log = sb.ServiceLog();
  EXPECT_EQ(CountOf(log, "High Sent Rate per Minute /home/mwunit/public_html 10\n"), 1) << log;

  // Packet sockets, /proc/net/tcp and the user database: a customer's own port-25
  // connection is reported and stored.
  ASSERT_EQ(lab.DirectSmtp(), 0);
  ASSERT_TRUE(sb.WaitForRows(2, 10s)) << sb.ServiceLog();
  ServiceSandbox::Rows direct =
      sb.Query("SELECT sender, remarks FROM emailreports WHERE remarks = 'Direct SMTP abuse'");
  ASSERT_FALSE(direct.empty()) << sb.ServiceLog();
  EXPECT_EQ(direct[0][0], "mwlabweb");
  log = sb.ServiceLog();
  EXPECT_NE(log.find("[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   mwlabweb (UID : "),
            std::string::npos)
      << log;
  // Without CAP_SYS_PTRACE another account's open files are closed to the service: the
  // process record says so rather than calling the process gone.
  EXPECT_NE(log.find("[ZorizedEdu] Direct SMTP process of mwlabweb (UID : "), std::string::npos)
      << log;
  EXPECT_NE(log.find("processes cannot be read: permission denied (CAP_SYS_PTRACE is needed))\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(CountOf(log, "Failed to listen"), 0) << log;
  EXPECT_EQ(CountOf(log, "Error opening file:"), 0) << log;
  EXPECT_EQ(::kill(run.pid(), 0), 0) << "the service ended";
}

// The connection hook under the unit: with the drop-in its three capabilities are added
// and it blocks a customer's direct connection; without it the hook cannot load, the
// service says why and captures packets instead.
TEST(DeploymentE2ETest, ConnectGuardNeedsTheDropIn) {
  MW_SKIP_UNLESS_E2E();
  ChildCgroup cgroup("mw-guard-unit-" + std::to_string(::getpid()));
  if (cgroup.dir().empty()) GTEST_SKIP() << "no child cgroup v2 directory: " << cgroup.why();
  const std::string config =
      "{\"direct_smtp_guard\": {\"mode\": \"block\", \"cgroup\": \"" + cgroup.dir() + "\"}}";
  {
    ServiceSandbox sb;
    ASSERT_NO_FATAL_FAILURE(PrepareInstalledLayout(sb, config));
    Lab lab(sb);
    ASSERT_TRUE(lab.ok());
    const std::string unit = sb.OptDir() + "/../guarded.service";
    ASSERT_EQ(
        Sh("cat " + kUnitTemplate + " " + WriteGuardDropIn(sb.OptDir() + "/..") + " > " + unit), 0);
    UnitRun run(sb, lab.SrvNetns(), {}, unit);
    ASSERT_TRUE(sb.WaitForLog("[ConnectGuard] Connection hook attached to " + cgroup.dir(), 10s))
        << sb.ServiceLog() << run.Stderr();
    // CAP_DAC_READ_SEARCH (2), CAP_NET_ADMIN (12), CAP_NET_RAW (13), CAP_PERFMON (38),
    // CAP_BPF (39).
    EXPECT_EQ(run.Status("CapEff"), "000000c000003004");
    EXPECT_NE(lab.DirectSmtp(&cgroup), 0) << "the connection was not refused";
    ASSERT_TRUE(sb.WaitForRows(1, 10s)) << sb.ServiceLog();
    EXPECT_EQ(sb.Query("SELECT sender, substr(transaction_log, instr(transaction_log, '): ') + 3) "
                       "FROM emailreports"),
              (ServiceSandbox::Rows{{"mwlabweb", "blocked (the call failed with EPERM)"}}));
    // The cgroup is named from the report's id (open_by_handle_at, CAP_DAC_READ_SEARCH).
    EXPECT_NE(sb.ServiceLog().find(", cgroup \"" + cgroup.path() + "\""), std::string::npos)
        << sb.ServiceLog();
  }
  {
    ServiceSandbox sb;
    ASSERT_NO_FATAL_FAILURE(PrepareInstalledLayout(sb, config));
    Lab lab(sb);
    ASSERT_TRUE(lab.ok());
    UnitRun run(sb, lab.SrvNetns(), {});
    ASSERT_TRUE(sb.WaitForLog("[PcapMon] Starting Packet Monitor (Port 25)...\n", 10s))
        << sb.ServiceLog() << run.Stderr();
    EXPECT_EQ(CountOf(sb.ServiceLog(),
                      "[ConnectGuard] The connection hook could not be loaded: load the BPF "
                      "program: operation not permitted (the hook needs CAP_BPF, CAP_NET_ADMIN "
                      "and CAP_PERFMON, and bpf() allowed by the system-call filter); direct SMTP "
                      "is found by packet capture instead, and no connection is blocked\n"),
              1)
        << sb.ServiceLog();
    EXPECT_EQ(lab.DirectSmtp(&cgroup), 0);  // not blocked, but found
    ASSERT_TRUE(sb.WaitForRows(1, 10s)) << sb.ServiceLog();
    EXPECT_EQ(sb.Query("SELECT sender, transaction_log FROM emailreports"),
              (ServiceSandbox::Rows{{"mwlabweb", ""}}));
  }
}

// Stopped the way systemd stops it (SIGTERM), mail meanwhile through real Exim, started
// again under the unit: what Exim wrote while the service was stopped is counted, once.
TEST(DeploymentE2ETest, MailWhileStoppedUnderTheUnitIsCounted) {
  MW_SKIP_UNLESS_E2E();
  if (Sh("test -x /usr/sbin/exim4") != 0) GTEST_SKIP() << "Debian's Exim is not installed";
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  for (const char* d :
       {"/mailwarden", "/mailwarden/logs", "/mailwarden/app", "/mailwarden/app/data"}) {
    ::chmod((sb.OptDir() + d).c_str(), 0750);
  }
  // +pid: the directory is paired by the process number (the unit sees the host's /home,
  // not the lab's).
  sb.WriteConfig(R"({"hourly_threshold": 1000000, "min_threshold": 3})");
  Lab lab(sb, "MWLAB_LOG_SELECTOR=+pid");
  ASSERT_TRUE(lab.ok());
  const auto arrivals = [&] {
    std::vector<std::string> ids;
    std::istringstream in(ReadFile(sb.EximLogPath()));
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(" <= mwlabweb@");
      if (at != std::string::npos)
        ids.push_back(line.substr(line.rfind(' ', at - 1) + 1, at - line.rfind(' ', at - 1) - 1));
    }
    return ids;
  };
  {
    UnitRun run(sb, lab.SrvNetns(), {});
    ASSERT_TRUE(sb.WaitForLog("Watching /var/log/exim_mainlog (Starting offset: ", 10s))
        << sb.ServiceLog() << run.Stderr();
    ASSERT_EQ(lab.Local(3), 0);
    ASSERT_TRUE(sb.WaitForRows(1, 10s)) << sb.ServiceLog();
    // The position is saved at most once a second while lines are read, and at the stop.
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid(), &status, 0), run.pid());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const size_t before = arrivals().size();
  ASSERT_EQ(lab.Local(3), 0);
  const std::vector<std::string> ids = arrivals();
  ASSERT_EQ(ids.size(), before + 3);
  UnitRun run(sb, lab.SrvNetns(), {});
  ASSERT_TRUE(sb.WaitForRows(2, 10s)) << sb.ServiceLog() << run.Stderr();
  const std::string log = sb.ServiceLog();
  EXPECT_EQ(CountOf(log, "Resuming /var/log/exim_mainlog at offset "), 1) << log;
  // The second finding is the third message sent while stopped: none of the first three
  // was counted again, none of the new ones lost.
  const ServiceSandbox::Rows rows =
      sb.Query("SELECT reference_id, cwd, timeinterval FROM emailreports ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{ids[before - 1], "/home/mwlabweb/public_html", "3/m"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{ids.back(), "/home/mwlabweb/public_html", "3/m"}));
}

TEST(DeploymentE2ETest, EachCapabilityOfTheUnitIsNeeded) {
  MW_SKIP_UNLESS_E2E();
  Netns ns;
  ASSERT_TRUE(ns.ok());
  {
    SCOPED_TRACE("without CAP_NET_RAW the packet sockets cannot be opened");
    ServiceSandbox sb;
    ASSERT_NO_FATAL_FAILURE(PrepareInstalledLayout(sb, "{\"libpcap\": \"enable\"}"));
    UnitRun run(sb, ns.name(), {"CAP_NET_RAW"});
    EXPECT_TRUE(sb.WaitForLog("Failed to listen", 10s)) << sb.ServiceLog() << run.Stderr();
  }
  {
    SCOPED_TRACE("without CAP_DAC_READ_SEARCH Exim's log cannot be followed");
    ServiceSandbox sb;
    ASSERT_NO_FATAL_FAILURE(PrepareInstalledLayout(sb, "{}"));
    UnitRun run(sb, ns.name(), {"CAP_DAC_READ_SEARCH"});
    // Either the watch on the unreadable log is refused at start (fatal), or reading it
    // fails once it grows.
    sb.AppendEximLog(TenScriptMessages());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string log;
    while (std::chrono::steady_clock::now() < deadline) {
      log = sb.ServiceLog();
      if (log.find("Error adding file:") != std::string::npos ||
          log.find("Error opening file:") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(log.find("Error adding file:") != std::string::npos ||
                log.find("Error opening file:") != std::string::npos)
        << log << run.Stderr();
    EXPECT_EQ(sb.Query("SELECT count(*) FROM emailreports"), (ServiceSandbox::Rows{{"0"}}));
  }
}

// logrotate with the shipped snippet: the old records move to mwdosm.log.1, the service
// keeps its descriptor and its next record starts the emptied log (append mode, so no
// hole of zero bytes where the old content was).
TEST(DeploymentE2ETest, LogrotateCopytruncateKeepsTheServiceLogging) {
  MW_SKIP_UNLESS_E2E();
  if (Sh("command -v logrotate >/dev/null") != 0) GTEST_SKIP() << "logrotate missing";
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  for (const char* d : {"/mailwarden", "/mailwarden/logs"})
    ::chmod((sb.OptDir() + d).c_str(), 0750);
  sb.WriteConfig("{}");
  sb.AppendEximLog("");
  sb.Start();
  ASSERT_TRUE(sb.WaitForLog("Watching /var/log/exim_mainlog", 10s)) << sb.ServiceLog();
  const std::string before = sb.ServiceLog();

  const std::string state = sb.OptDir() + "/../logrotate.state";
  ASSERT_EQ(Sh("unshare --mount --propagation private sh -c 'mount --bind " + sb.OptDir() +
               " /opt && logrotate --force --state " + state + " " + kSource +
               "/packaging/mailwarden.logrotate'"),
            0);
  EXPECT_EQ(ReadFile(sb.OptDir() + "/mailwarden/logs/mwdosm.log.1"), before);
  EXPECT_EQ(sb.ServiceLog(), "");

  // Rotating the Exim log (moved away, a new one created) makes the service write a
  // record.
  ASSERT_EQ(::rename(sb.EximLogPath().c_str(), (sb.EximLogPath() + ".1").c_str()), 0);
  sb.AppendEximLog("");
  // (The event named is RENAME, or CREATE when the new file was already there.)
  ASSERT_TRUE(sb.WaitForLog("). Re-adding watch on /var/log/exim_mainlog...\n", 10s))
      << sb.ServiceLog() << sb.Stderr();
  const std::string after = sb.ServiceLog();
  EXPECT_EQ(after.find('\0'), std::string::npos);
  EXPECT_EQ(after.find("File was likely rotated"), 20u) << after;
  EXPECT_TRUE(sb.Running());
}

}  // namespace
}  // namespace mw::testing
