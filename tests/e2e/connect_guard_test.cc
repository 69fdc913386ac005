// The connection hook end to end: the real service attaches its BPF program to a child
// cgroup of this test's own (never the hierarchy's root), and processes moved into that
// cgroup connect as test accounts from a network namespace made here, over a veth pair,
// to listeners in a peer namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "platform/connect_hook.h"
#include "support/child_cgroup.h"
#include "support/netns_listener.h"
#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSuffix = std::to_string(::getpid() % 100000);

bool RunQuiet(const std::string& cmd) { return Sh(cmd + " >/dev/null 2>&1") == 0; }

// "svc" (192.0.2.1, 2001:db8::1) where the accounts connect from and the service runs,
// "peer" (192.0.2.2, 2001:db8::2) with the listeners. Removed on destruction.
struct GuardNet {
  GuardNet() {
    Remove();
    const std::string a = "mwcga" + kSuffix, b = "mwcgb" + kSuffix;
    ok = RunQuiet("ip netns add " + svc) && RunQuiet("ip netns add " + peer) &&
         RunQuiet("ip link add " + a + " type veth peer name " + b) &&
         RunQuiet("ip link set " + a + " netns " + svc) &&
         RunQuiet("ip link set " + b + " netns " + peer) &&
         RunQuiet("ip -n " + svc + " addr add 192.0.2.1/24 dev " + a) &&
         RunQuiet("ip -n " + svc + " addr add 2001:db8::1/64 dev " + a + " nodad") &&
         RunQuiet("ip -n " + peer + " addr add 192.0.2.2/24 dev " + b) &&
         RunQuiet("ip -n " + peer + " addr add 2001:db8::2/64 dev " + b + " nodad") &&
         RunQuiet("ip -n " + svc + " link set lo up") &&
         RunQuiet("ip -n " + svc + " link set " + a + " up") &&
         RunQuiet("ip -n " + peer + " link set " + b + " up");
  }
  ~GuardNet() { Remove(); }
  void Remove() {
    RunQuiet("ip netns del " + svc);
    RunQuiet("ip netns del " + peer);
  }
  std::string Path(const std::string& ns) const { return "/var/run/netns/" + ns; }
  std::string svc = "mwcg-svc-" + kSuffix, peer = "mwcg-peer-" + kSuffix;
  bool ok = false;
};

// An account made here, with a group of its own; removed on destruction.
struct Account {
  explicit Account(std::string n) : name(std::move(n)) {
    RunQuiet("userdel " + name);
    RunQuiet("groupdel " + name);
    if (!RunQuiet("useradd -M -U -s /usr/sbin/nologin -c mailwarden-e2e " + name)) return;
    passwd* pw = getpwnam(name.c_str());
    if (pw == nullptr) return;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    ok = true;
  }
  ~Account() {
    RunQuiet("userdel " + name);
    RunQuiet("groupdel " + name);
  }
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool ok = false;
};

// What became of one connect() made by a process in `cgroup`, in the namespace, as
// uid/gid.
enum Outcome { kConnected = 0, kEperm = 20, kRefused = 21, kOther = 22, kSetupFailed = 30 };

struct Exchange {
  int outcome = kSetupFailed;
  std::chrono::nanoseconds took{0};  // connect() to close(), measured in the child
};

// Forks a child that joins `cgroup` and `ns_path`, drops to uid/gid, connects to
// dst:port, closes at once, and reports the outcome and how long the exchange took.
Exchange ConnectFrom(const std::string& cgroup, const std::string& ns_path, uid_t uid, gid_t gid,
                     int family, const char* dst, uint16_t port,
                     std::chrono::milliseconds hold = 0ms) {
  const timespec hold_ts{static_cast<time_t>(hold.count() / 1000),
                         static_cast<long>(hold.count() % 1000) * 1000000};
  const sockaddr_storage remote = SockAddr(family, dst, port);
  const std::string procs = cgroup + "/cgroup.procs";
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Only system calls between fork and _exit.
    int cg = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (cg < 0 || write(cg, "0", 1) != 1) _exit(kSetupFailed);
    close(cg);
    int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(kSetupFailed);
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(kSetupFailed);
    }
    int fd = socket(family, SOCK_STREAM, 0);
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    int err = errno;
    if (hold.count() > 0) nanosleep(&hold_ts, nullptr);
    close(fd);
    clock_gettime(CLOCK_MONOTONIC, &end);
    const int64_t ns_took =
        (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    if (write(pipe_fds[1], &ns_took, sizeof ns_took) != sizeof ns_took) _exit(kSetupFailed);
    if (rc == 0) _exit(kConnected);
    _exit(err == EPERM ? kEperm : err == ECONNREFUSED ? kRefused : kOther);
  }
  close(pipe_fds[1]);
  int64_t took = 0;
  const bool read_ok = read(pipe_fds[0], &took, sizeof took) == sizeof took;
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Exchange x;
  x.outcome = WIFEXITED(status) && read_ok ? WEXITSTATUS(status) : kSetupFailed;
  x.took = std::chrono::nanoseconds(took);
  return x;
}

class ConnectGuardE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    MW_SKIP_UNLESS_E2E();
    if (cgroup.dir().empty()) GTEST_SKIP() << "no child cgroup v2 directory: " << cgroup.why();
    ASSERT_TRUE(net.ok) << "could not build the test network";
    ASSERT_TRUE(account.ok && allowed.ok && grouped.ok) << "useradd failed";
    ASSERT_GE(smtp4.fd, 0);
    ASSERT_GE(smtp6.fd, 0);
    ASSERT_GE(web4.fd, 0);
  }

  void StartService(const std::string& config) {
    sb.MakeServiceDirs();
    sb.WriteConfig(config);
    sb.AppendEximLog("");
    SandboxOptions o;
    o.netns = net.svc;
    sb.Start(o);
  }
  // The configuration of a guard on the test's cgroup, `extra` inside its object.
  std::string GuardConfig(const std::string& mode, const std::string& extra = "") const {
    return "{\"direct_smtp_guard\": {\"mode\": \"" + mode + "\", \"cgroup\": \"" + cgroup.dir() +
           "\", \"allow_users\": [\"" + allowed.name + "\"], \"allow_groups\": [\"" + grouped.name +
           "\"]" + extra + "}, \"direct_smtp_ports\": [25, 587]}";
  }
  void StartGuard(const std::string& mode, const std::string& extra = "") {
    StartService(GuardConfig(mode, extra));
    ASSERT_TRUE(sb.WaitForLog("[ConnectGuard] Connection hook attached to " + cgroup.dir(), 10s))
        << sb.ServiceLog();
  }
  Exchange As(const Account& a, int family, uint16_t port = 25) const {
    return ConnectFrom(cgroup.dir(), net.Path(net.svc), a.uid, a.gid, family,
                       family == AF_INET ? "192.0.2.2" : "2001:db8::2", port);
  }
  Exchange AsRoot(int family) const {
    return ConnectFrom(cgroup.dir(), net.Path(net.svc), 0, 0, family,
                       family == AF_INET ? "192.0.2.2" : "2001:db8::2", 25);
  }

  ChildCgroup cgroup{"mw-guard-test-" + kSuffix};
  GuardNet net;
  Account account{"mwcg" + kSuffix};
  Account allowed{"mwcgok" + kSuffix};
  // Its group is allowed, the account itself is not.
  Account grouped{"mwcggr" + kSuffix};
  NamespaceListener smtp4{net.Path(net.peer), AF_INET, "192.0.2.2", 25};
  NamespaceListener smtp6{net.Path(net.peer), AF_INET6, "2001:db8::2", 25};
  NamespaceListener web4{net.Path(net.peer), AF_INET, "192.0.2.2", 80};
  ServiceSandbox sb;
};

// Every exchange is found, each a row: ten per family that ended within a millisecond
// (an exchange the machine's load made slower is made again, and found too), one account
// per family so neither meets the bound of 20 findings a minute. Root's, an allowed
// account's and an allowed group's connects, and an unwatched port, give nothing.
TEST_F(ConnectGuardE2ETest, DetectFindsEverySubMillisecondExchange) {
  Account six{"mwcg6" + kSuffix};
  ASSERT_TRUE(six.ok) << "useradd failed";
  StartGuard("detect");
  std::map<int, int> made;  // family -> exchanges made
  for (auto [family, who] : {std::pair<int, const Account*>{AF_INET, &account},
                             std::pair<int, const Account*>{AF_INET6, &six}}) {
    int quick = 0;
    while (quick < 10 && made[family] < 20) {
      Exchange x = As(*who, family);
      ++made[family];
      ASSERT_EQ(x.outcome, kConnected) << "family " << family;
      if (x.took < 1ms) ++quick;
    }
    EXPECT_EQ(quick, 10) << "family " << family << ": too few sub-millisecond exchanges";
  }
  EXPECT_EQ(AsRoot(AF_INET).outcome, kConnected);
  EXPECT_EQ(As(allowed, AF_INET6).outcome, kConnected);
  EXPECT_EQ(As(grouped, AF_INET).outcome, kConnected);
  EXPECT_EQ(As(account, AF_INET, 80).outcome, kConnected);

  const int total = made[AF_INET] + made[AF_INET6];
  ASSERT_TRUE(sb.WaitForRows(total, 10s)) << sb.ServiceLog();
  std::this_thread::sleep_for(300ms);  // room for a wrong further row to show
  // The child's command name is this test program's, cut to 15 bytes by the kernel.
  std::ifstream comm_file("/proc/self/comm");
  std::string comm;
  std::getline(comm_file, comm);
  const std::string uid4 = std::to_string(account.uid), uid6 = std::to_string(six.uid);
  EXPECT_EQ(
      sb.Query("SELECT source, sender, authsender, count(*), min(remarks), "
               "min(timeinterval), min(kind), sum(transaction_log LIKE "
               "'connect() to % by pid % (\"" +
               comm +
               "\"): seen (detect mode: the call went on)') FROM emailreports GROUP BY "
               "source ORDER BY sender = '" +
               account.name + "' DESC"),
      (ServiceSandbox::Rows{
          {uid4, account.name, "SourceIP:0.0.0.0:0", std::to_string(made[AF_INET]),
           "Direct SMTP abuse", "per attempt", "direct_smtp", std::to_string(made[AF_INET])},
          {uid6, six.name, "SourceIP::::0", std::to_string(made[AF_INET6]), "Direct SMTP abuse",
           "per attempt", "direct_smtp", std::to_string(made[AF_INET6])}}));
  const std::string log = sb.ServiceLog();
  EXPECT_EQ(CountOf(log, "[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   "), total) << log;
  EXPECT_EQ(
      CountOf(log, "[ConnectGuard] Direct SMTP connect by " + account.name + " (UID : " + uid4 +
                       ", GID : " + std::to_string(account.gid) + ") to 192.0.2.2:25 "),
      made[AF_INET]);
  EXPECT_EQ(CountOf(log, "[ConnectGuard] Direct SMTP connect by " + six.name + " (UID : " + uid6 +
                             ", GID : " + std::to_string(six.gid) + ") to 2001:db8::2:25 "),
            made[AF_INET6]);
  // The cgroup of the call, named from its id after the process has gone.
  EXPECT_EQ(CountOf(log, ", command \"" + comm + "\", cgroup \"" + cgroup.path() + "\""), total)
      << log;
  EXPECT_EQ(CountOf(log, "[ZorizedEdu] Started pure-Go monitoring"), 0);
}

// Block: the account's connects fail with EPERM over both families, on every watched
// port, and are stored as blocked; the allowed ones, unwatched ports and loopback pass. A
// reload to dry_run lets the account's calls through, said as "would be blocked".
TEST_F(ConnectGuardE2ETest, BlockFailsTheCallWithEpermAndDryRunOnlySays) {
  StartGuard("block");
  EXPECT_EQ(As(account, AF_INET).outcome, kEperm);
  EXPECT_EQ(As(account, AF_INET6).outcome, kEperm);
  EXPECT_EQ(As(account, AF_INET, 587).outcome, kEperm);  // nothing listens: the hook comes first
  EXPECT_EQ(AsRoot(AF_INET).outcome, kConnected);
  EXPECT_EQ(AsRoot(AF_INET6).outcome, kConnected);
  EXPECT_EQ(As(allowed, AF_INET).outcome, kConnected);
  EXPECT_EQ(As(grouped, AF_INET6).outcome, kConnected);
  EXPECT_EQ(As(account, AF_INET, 80).outcome, kConnected);
  EXPECT_EQ(ConnectFrom(cgroup.dir(), net.Path(net.svc), account.uid, account.gid, AF_INET,
                        "127.0.0.1", 25)
                .outcome,
            kRefused);  // local Exim's port: never judged

  ASSERT_TRUE(sb.WaitForRows(3, 10s)) << sb.ServiceLog();
  EXPECT_EQ(sb.Query("SELECT authsender, substr(transaction_log, instr(transaction_log, '): ') + "
                     "3) FROM emailreports ORDER BY id"),
            (ServiceSandbox::Rows{{"SourceIP:0.0.0.0:0", "blocked (the call failed with EPERM)"},
                                  {"SourceIP::::0", "blocked (the call failed with EPERM)"},
                                  {"SourceIP:0.0.0.0:0", "blocked (the call failed with EPERM)"}}));
  EXPECT_EQ(CountOf(sb.ServiceLog(), "to 192.0.2.2:587 blocked (the call failed with EPERM): pid "),
            1)
      << sb.ServiceLog();

  sb.WriteConfig(GuardConfig("block", ", \"dry_run\": true"));
  sb.Signal(SIGHUP);
  ASSERT_TRUE(sb.WaitForLog("[ConnectGuard] Connection hook now: mode block (dry run)", 10s))
      << sb.ServiceLog();
  EXPECT_EQ(As(account, AF_INET).outcome, kConnected);
  ASSERT_TRUE(sb.WaitForRows(4, 10s)) << sb.ServiceLog();
  EXPECT_EQ(
      CountOf(sb.ServiceLog(), "to 192.0.2.2:25 would be blocked (dry run: the call went on)"), 1)
      << sb.ServiceLog();
}

// A hook that cannot attach (the directory is no cgroup) says why in one record, and the
// packet capture finds direct SMTP as before.
TEST_F(ConnectGuardE2ETest, UnloadableHookFallsBackToCapture) {
  StartService("{\"direct_smtp_guard\": {\"mode\": \"block\", \"cgroup\": \"/opt\"}}");
  ASSERT_TRUE(
      sb.WaitForLog("[ZorizedEdu] Started pure-Go monitoring on all active interfaces...\n", 10s))
      << sb.ServiceLog();
  EXPECT_EQ(CountOf(sb.ServiceLog(),
                    "[ConnectGuard] The connection hook could not be loaded: /opt is not a cgroup "
                    "v2 directory (no cgroup2 file system mounted there); direct SMTP is found by "
                    "packet capture instead, and no connection is blocked\n"),
            1)
      << sb.ServiceLog();
  // The capture's socket is bound once /proc/net/packet lists it for every protocol.
  ASSERT_TRUE(RunQuiet("for i in $(seq 500); do [ \"$(ip netns exec " + net.svc +
                       " awk '$4 == \"0003\"' /proc/net/packet | wc -l)\" -ge 1 ] && exit 0; sleep "
                       "0.01; done; exit 1"));
  // Not blocked: the capture only watches. The connection is held: the capture names the
  // owner of a socket that still exists.
  EXPECT_EQ(ConnectFrom(cgroup.dir(), net.Path(net.svc), account.uid, account.gid, AF_INET,
                        "192.0.2.2", 25, 300ms)
                .outcome,
            kConnected);
  ASSERT_TRUE(sb.WaitForRows(1, 10s)) << sb.ServiceLog();
  EXPECT_EQ(sb.Query("SELECT sender, authsender LIKE 'SourceIP:192.0.2.1:%' FROM emailreports"),
            (ServiceSandbox::Rows{{account.name, "1"}}));
}

}  // namespace
}  // namespace mw::testing
