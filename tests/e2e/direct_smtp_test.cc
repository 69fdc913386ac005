// The direct SMTP monitor end to end: the real service runs inside a network namespace
// made here, joined by a veth pair to a peer namespace that holds SMTP listeners; test
// accounts made here open connections from the service's namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSuffix = std::to_string(::getpid() % 100000);

// Two namespaces joined by a veth pair: "svc" (192.0.2.1, 2001:db8::1) runs the service,
// "peer" (192.0.2.2, 2001:db8::2) holds the listeners. Removed on destruction.
class TestNet {
 public:
  TestNet()
      : svc("mwpk-svc-" + kSuffix),
        peer("mwpk-peer-" + kSuffix),
        svc_if("mwpka" + kSuffix),
        peer_if("mwpkb" + kSuffix) {
    Remove();
    ok = Run("ip netns add " + svc) && Run("ip netns add " + peer) &&
         Run("ip link add " + svc_if + " type veth peer name " + peer_if) &&
         Run("ip link set " + svc_if + " netns " + svc) &&
         Run("ip link set " + peer_if + " netns " + peer) &&
         Run("ip -n " + svc + " link set " + svc_if + " address " + kSvcMac) &&
         Run("ip -n " + svc + " addr add 192.0.2.1/24 dev " + svc_if) &&
         Run("ip -n " + svc + " addr add 2001:db8::1/64 dev " + svc_if + " nodad") &&
         Run("ip -n " + peer + " addr add 192.0.2.2/24 dev " + peer_if) &&
         Run("ip -n " + peer + " addr add 2001:db8::2/64 dev " + peer_if + " nodad") &&
         Run("ip -n " + svc + " link set lo up") && Run("ip -n " + peer + " link set lo up") &&
         Run("ip -n " + svc + " link set " + svc_if + " up") &&
         Run("ip -n " + peer + " link set " + peer_if + " up");
  }
  ~TestNet() { Remove(); }

  static bool Run(const std::string& cmd) { return Sh(cmd + " >/dev/null 2>&1") == 0; }
  void Remove() {
    Run("ip netns del " + svc);  // takes the veth pair with it
    Run("ip netns del " + peer);
  }
  std::string Path(const std::string& ns) const { return "/var/run/netns/" + ns; }

  // Waits until the service holds `sockets` packet sockets bound for every protocol
  // (Proto 0003 in /proc/net/packet) in the service namespace. A socket is listed from its
  // creation on, but receives frames only once bound.
  bool WaitCaptureReady(int sockets = 1) const {
    const std::string check = "test \"$(ip netns exec " + svc +
                              " awk '$4 == \"0003\"' /proc/net/packet | wc -l)\" -ge " +
                              std::to_string(sockets);
    for (int i = 0; i < 1000; ++i) {
      if (Sh(check) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static constexpr const char* kSvcMac = "02:00:00:00:00:01";
  std::string svc, peer, svc_if, peer_if;
  bool ok = false;
};

// A fresh account outside the system set, removed on destruction.
class TestAccount {
 public:
  explicit TestAccount(std::string n) : name(std::move(n)) {
    Sh("userdel " + name + " >/dev/null 2>&1");
    if (Sh("useradd -M -N -s /usr/sbin/nologin -c mailwarden-e2e " + name) != 0) return;
    passwd* pw = getpwnam(name.c_str());
    if (pw == nullptr) return;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    ok = true;
  }
  ~TestAccount() { Sh("userdel " + name + " >/dev/null 2>&1"); }

  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool ok = false;
};

// A listening socket made inside another network namespace (sockets keep the namespace
// they were made in). Closed on destruction.
class Listener {
 public:
  Listener(const std::string& ns_path, int family, const char* addr, uint16_t port) {
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (self < 0 || ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss = Address(family, addr, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), sizeof ss) != 0 || listen(fd, 16) != 0) {
      close(fd);
      fd = -1;
    }
    setns(self, CLONE_NEWNET);
    close(self);
    close(ns);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  static sockaddr_storage Address(int family, const char* addr, uint16_t port) {
    sockaddr_storage ss{};
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, addr, &a->sin_addr);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, addr, &a->sin6_addr);
    }
    return ss;
  }
  int fd = -1;
};

// A process in namespace `ns_path` running as uid/gid that binds `src_port`, connects to
// addr:port and holds the connection for `hold`. Returns once it has exited: 0 when the
// connection was made.
int ConnectAs(const std::string& ns_path, uid_t uid, gid_t gid, int family, const char* src,
              uint16_t src_port, const char* dst, uint16_t dst_port,
              std::chrono::milliseconds hold = 500ms) {
  sockaddr_storage local = Listener::Address(family, src, src_port);
  sockaddr_storage remote = Listener::Address(family, dst, dst_port);
  const timespec ts{static_cast<time_t>(hold.count() / 1000),
                    static_cast<long>(hold.count() % 1000) * 1000000};
  pid_t pid = fork();
  if (pid == 0) {
    // Only system calls between fork and _exit.
    int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(10);
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(11);
    }
    int fd = socket(family, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) _exit(12);
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) _exit(13);
    nanosleep(&ts, nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string Alert(const std::string& name, uid_t uid, const std::string& src, uint16_t port,
                  const std::string& dst) {
  return " \n[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   " + name +
         " (UID : " + std::to_string(uid) + ")\n   Source: " + src + ":" + std::to_string(port) +
         "\n   Target: " + dst + "\n";
}

class DirectSmtpE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    MW_SKIP_UNLESS_E2E();
    ASSERT_TRUE(net.ok) << "could not build the test network";
    ASSERT_TRUE(account.ok) << "useradd failed";
  }

  void StartService(bool drop_net_raw = false) {
    sb.MakeServiceDirs();
    sb.WriteConfig("{\"libpcap\":\"enable\"}");
    sb.AppendEximLog("");
    SandboxOptions o;
    o.netns = net.svc;
    o.drop_net_raw = drop_net_raw;
    sb.Start(o);
  }

  void StartCapturing() {
    StartService();
    ASSERT_TRUE(
        sb.WaitForLog("[ZorizedEdu] Started pure-Go monitoring on all active interfaces...\n", 10s))
        << sb.ServiceLog();
    ASSERT_TRUE(net.WaitCaptureReady()) << sb.ServiceLog();
  }

  TestNet net;
  TestAccount account{"mwpk" + kSuffix};
  ServiceSandbox sb;
};

TEST_F(DirectSmtpE2ETest, AccountConnectingToPort25IsAlertedOverIPv4AndIPv6) {
  Listener smtp4(net.Path(net.peer), AF_INET, "192.0.2.2", 25);
  Listener smtp6(net.Path(net.peer), AF_INET6, "2001:db8::2", 25);
  ASSERT_GE(smtp4.fd, 0);
  ASSERT_GE(smtp6.fd, 0);
  StartCapturing();

  ASSERT_EQ(ConnectAs(net.Path(net.svc), account.uid, account.gid, AF_INET, "192.0.2.1", 40512,
                      "192.0.2.2", 25),
            0);
  const std::string alert4 = Alert(account.name, account.uid, "192.0.2.1", 40512, "192.0.2.2");
  ASSERT_TRUE(sb.WaitForLog(alert4, 10s)) << sb.ServiceLog();

  ASSERT_EQ(ConnectAs(net.Path(net.svc), account.uid, account.gid, AF_INET6, "2001:db8::1", 40513,
                      "2001:db8::2", 25),
            0);
  const std::string alert6 = Alert(account.name, account.uid, "2001:db8::1", 40513, "2001:db8::2");
  ASSERT_TRUE(sb.WaitForLog(alert6, 10s)) << sb.ServiceLog();

  std::this_thread::sleep_for(300ms);  // room for a wrong second alert to show
  const std::string log = sb.ServiceLog();
  EXPECT_EQ(CountOf(log, "[!!! ALERT !!!]"), 2) << log;
  EXPECT_EQ(CountOf(log, alert4), 1);
  EXPECT_EQ(CountOf(log, alert6), 1);

  ASSERT_TRUE(sb.WaitForRows(2, 10s)) << sb.ServiceLog();
  ServiceSandbox::Rows rows = sb.Query(
      "SELECT source, sender, authsender, timeinterval, remarks, cwd, reference_id, "
      "transaction_log, action, length(time) FROM emailreports ORDER BY id");
  const std::string uid = std::to_string(account.uid);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{uid, account.name, "SourceIP:192.0.2.1:40512", "1 Hour",
                                      "Direct SMTP abuse", "", "", "", "NULL", "19"}));
  EXPECT_EQ(rows[1],
            (std::vector<std::string>{uid, account.name, "SourceIP:2001:db8::1:40513", "1 Hour",
                                      "Direct SMTP abuse", "", "", "", "NULL", "19"}));
}

// Root, a system-set account, and port 587 give nothing; a later connection of the test
// account shows the monitor was watching all along.
TEST_F(DirectSmtpE2ETest, SystemAccountsAndSubmissionPortAreNotAlerted) {
  Listener smtp(net.Path(net.peer), AF_INET, "192.0.2.2", 25);
  Listener submission(net.Path(net.peer), AF_INET, "192.0.2.2", 587);
  ASSERT_GE(smtp.fd, 0);
  ASSERT_GE(submission.fd, 0);
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  StartCapturing();

  const std::string svc = net.Path(net.svc);
  EXPECT_EQ(ConnectAs(svc, 0, 0, AF_INET, "192.0.2.1", 40601, "192.0.2.2", 25), 0);
  EXPECT_EQ(
      ConnectAs(svc, nobody->pw_uid, nobody->pw_gid, AF_INET, "192.0.2.1", 40602, "192.0.2.2", 25),
      0);
  EXPECT_EQ(ConnectAs(svc, account.uid, account.gid, AF_INET, "192.0.2.1", 40603, "192.0.2.2", 587),
            0);
  // The sentinel.
  EXPECT_EQ(ConnectAs(svc, account.uid, account.gid, AF_INET, "192.0.2.1", 40604, "192.0.2.2", 25),
            0);
  ASSERT_TRUE(sb.WaitForLog(Alert(account.name, account.uid, "192.0.2.1", 40604, "192.0.2.2"), 10s))
      << sb.ServiceLog();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountOf(sb.ServiceLog(), "[!!! ALERT !!!]"), 1) << sb.ServiceLog();
  ASSERT_TRUE(sb.WaitForRows(1, 10s)) << sb.ServiceLog();
  EXPECT_EQ(sb.Query("SELECT count(*), max(authsender) FROM emailreports"),
            (ServiceSandbox::Rows{{"1", "SourceIP:192.0.2.1:40604"}}));
}

// A SYN from the peer to the service namespace's port 25 is not blamed on the local
// account that owns a socket with the peer's source port number.
TEST_F(DirectSmtpE2ETest, InboundSynIsNotBlamedOnOwnerOfTheSamePortNumber) {
  Listener smtp(net.Path(net.peer), AF_INET, "192.0.2.2", 25);
  Listener submission(net.Path(net.peer), AF_INET, "192.0.2.2", 587);
  ASSERT_GE(smtp.fd, 0);
  ASSERT_GE(submission.fd, 0);
  StartCapturing();
  const std::string svc = net.Path(net.svc);
  const uint16_t port = 40700;

  // The account holds two sockets with local port 40700: a listener, and a connection
  // to the peer's port 587.
  std::thread holder([&] {
    EXPECT_EQ(ConnectAs(svc, account.uid, account.gid, AF_INET, "192.0.2.1", port, "192.0.2.2", 587,
                        2000ms),
              0);
  });
  pid_t listener = fork();
  if (listener == 0) {
    int ns = open(svc.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(10);
    if (setgroups(0, nullptr) != 0 || setresgid(account.gid, account.gid, account.gid) != 0 ||
        setresuid(account.uid, account.uid, account.uid) != 0) {
      _exit(11);
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);  // shared with the connection
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) _exit(12);
    pause();
    _exit(0);
  }
  char listening[32];
  snprintf(listening, sizeof listening, ":%04X 00000000:0000 0A", port);
  ASSERT_TRUE(TestNet::Run("for i in $(seq 500); do ip netns exec " + net.svc + " grep -q '" +
                           listening + "' /proc/net/tcp && exit 0; sleep 0.01; done; exit 1"));

  // The peer connects from port 40700 to the service namespace's port 25 (refused there).
  ConnectAs(net.Path(net.peer), 0, 0, AF_INET, "192.0.2.2", port, "192.0.2.1", 25);
  // The sentinel: the account connects to port 25 itself.
  EXPECT_EQ(ConnectAs(svc, account.uid, account.gid, AF_INET, "192.0.2.1", 40701, "192.0.2.2", 25),
            0);
  ASSERT_TRUE(sb.WaitForLog(Alert(account.name, account.uid, "192.0.2.1", 40701, "192.0.2.2"), 10s))
      << sb.ServiceLog();
  std::this_thread::sleep_for(300ms);
  kill(listener, SIGKILL);
  waitpid(listener, nullptr, 0);
  holder.join();
  EXPECT_EQ(CountOf(sb.ServiceLog(), "[!!! ALERT !!!]"), 1) << sb.ServiceLog();
  ASSERT_TRUE(sb.WaitForRows(1, 10s)) << sb.ServiceLog();
  EXPECT_EQ(sb.Query("SELECT count(*) FROM emailreports"), (ServiceSandbox::Rows{{"1"}}));
}

// Without CAP_NET_RAW every captured interface gives one "Failed to listen" record (a
// down interface none), and the rest of the service runs on.
TEST_F(DirectSmtpE2ETest, WithoutNetRawEachInterfaceFailsOnceAndServiceRunsOn) {
  const std::string second_up = "mwpkc" + kSuffix, second_down = "mwpkd" + kSuffix;
  // A second veth pair inside the service namespace: one end up, the other left down.
  ASSERT_TRUE(TestNet::Run("ip -n " + net.svc + " link add " + second_up +
                           " address 02:00:00:00:00:02 type veth peer name " + second_down));
  ASSERT_TRUE(TestNet::Run("ip -n " + net.svc + " link set " + second_up + " up"));
  StartService(/*drop_net_raw=*/true);

  const std::string fail_veth = "[ZorizedEdu] Failed to listen on " + net.svc_if +
                                ": listen packet 02:00:00:00:00:01: socket: operation not "
                                "permitted\n";
  const std::string fail_second = "[ZorizedEdu] Failed to listen on " + second_up +
                                  ": listen packet 02:00:00:00:00:02: socket: operation not "
                                  "permitted\n";
  ASSERT_TRUE(sb.WaitForLog(fail_veth, 10s)) << sb.ServiceLog();
  ASSERT_TRUE(sb.WaitForLog(fail_second, 10s)) << sb.ServiceLog();
  ASSERT_TRUE(
      sb.WaitForLog("[ZorizedEdu] Started pure-Go monitoring on all active interfaces...\n", 10s));
  ASSERT_TRUE(sb.WaitForLog("[LogMon] Starting Exim Log Monitor...\n", 10s));
  std::this_thread::sleep_for(500ms);
  const std::string log = sb.ServiceLog();
  EXPECT_EQ(CountOf(log, "Failed to listen on"), 2) << log;
  EXPECT_EQ(CountOf(log, fail_veth), 1);
  EXPECT_EQ(CountOf(log, fail_second), 1);
  EXPECT_TRUE(sb.Running()) << log;
}

}  // namespace
}  // namespace mw::testing
