// The direct SMTP monitor end to end: the real service runs inside a network namespace
// made here, joined by a veth pair to a peer namespace that holds SMTP listeners; test
// accounts made here open connections from the service's namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "support/frame_builder.h"
#include "support/netns_listener.h"
#include "support/service_sandbox.h"
#include "support/temp_dir.h"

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
         Run("ip -n " + peer + " link set " + peer_if + " address " + kPeerMac) &&
         Run("ip -n " + svc + " addr add 192.0.2.1/24 dev " + svc_if) &&
         Run("ip -n " + svc + " addr add 2001:db8::1/64 dev " + svc_if + " nodad") &&
         Run("ip -n " + peer + " addr add 192.0.2.2/24 dev " + peer_if) &&
         Run("ip -n " + peer + " addr add 2001:db8::2/64 dev " + peer_if + " nodad") &&
         Run("ip -n " + svc + " link set lo up") && Run("ip -n " + peer + " link set lo up") &&
         Run("ip -n " + svc + " link set " + svc_if + " up") &&
         Run("ip -n " + peer + " link set " + peer_if + " up") &&
         // 192.0.2.3 and 192.0.2.4 lead to the peer, whose kernel does not own them and so
         // drops their frames without an answer: only PeerTap answers for 192.0.2.3.
         Run("ip -n " + svc + " neigh add 192.0.2.3 lladdr " + kPeerMac + " dev " + svc_if) &&
         Run("ip -n " + svc + " neigh add 192.0.2.4 lladdr " + kPeerMac + " dev " + svc_if);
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
  static constexpr const char* kPeerMac = "02:00:00:00:00:02";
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

// A process in namespace `ns_path` running as uid/gid that binds `src_port`, connects to
// addr:port and holds the connection for `hold`. Returns once it has exited: 0 when the
// connection was made.
int ConnectAs(const std::string& ns_path, uid_t uid, gid_t gid, int family, const char* src,
              uint16_t src_port, const char* dst, uint16_t dst_port,
              std::chrono::milliseconds hold = 500ms, bool nonblocking = false) {
  sockaddr_storage local = SockAddr(family, src, src_port);
  sockaddr_storage remote = SockAddr(family, dst, dst_port);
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
    int fd = socket(family, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) _exit(12);
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
        !(nonblocking && errno == EINPROGRESS)) {
      _exit(13);
    }
    nanosleep(&ts, nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
  if (n % 2 == 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A packet socket on the peer's end of the veth pair, read on a thread of its own inside
// the peer namespace: it counts the IPv4 SYNs it sees by destination and source port,
// and answers a SYN to 192.0.2.3 from user space with a RST 20 ms later, as a far host
// that refuses after a round trip would (the peer kernel does not own 192.0.2.3, so it
// never answers itself). Frames can be sent through it towards the service namespace.
class PeerTap {
 public:
  PeerTap(const std::string& ns_path, const std::string& ifname) {
    std::promise<void> ready;
    thread_ = std::thread([this, ns_path, ifname, &ready] {
      int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) {
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ETH_P_ALL);
        a.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
        ifindex_ = a.sll_ifindex;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(fd_);
          fd_ = -1;
        }
      }
      if (ns >= 0) close(ns);
      ready.set_value();
      if (fd_ >= 0) Loop();
    });
    ready.get_future().wait();
  }
  ~PeerTap() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  int Syns(const std::string& dst, uint16_t src_port) {
    std::lock_guard<std::mutex> lock(mu_);
    return syns_[{dst, src_port}];
  }
  bool WaitSyns(const std::string& dst, uint16_t src_port, int n,
                std::chrono::milliseconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
      if (Syns(dst, src_port) >= n) return true;
    }
    return false;
  }
  // Sends `frame` (Ethernet header first) out of the peer's end, to the service's end.
  bool Inject(std::vector<uint8_t> frame) {
    const uint8_t svc_mac[6] = {2, 0, 0, 0, 0, 1}, peer_mac[6] = {2, 0, 0, 0, 0, 2};
    std::copy_n(svc_mac, 6, frame.begin());
    std::copy_n(peer_mac, 6, frame.begin() + 6);
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_ifindex = ifindex_;
    a.sll_halen = 6;
    std::copy_n(svc_mac, 6, a.sll_addr);
    return sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(frame.size());
  }

 private:
  void Loop() {
    uint8_t f[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd_, f, sizeof f, 0);
      if (n < 54 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6) continue;
      const size_t ihl = static_cast<size_t>(f[14] & 0x0F) * 4;
      const uint8_t* tcp = f + 14 + ihl;
      if (14 + ihl + 20 > static_cast<size_t>(n) || (tcp[13] & 0x12) != 0x02) continue;
      char dst[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, f + 30, dst, sizeof dst);
      const uint16_t sport = static_cast<uint16_t>((tcp[0] << 8) | tcp[1]);
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++syns_[{dst, sport}];
      }
      if (std::string(dst) == "192.0.2.3") {
        std::this_thread::sleep_for(20ms);
        SendReset(f, tcp);
      }
    }
  }
  // RST+ACK for the SYN in `syn`, from its destination to its source.
  void SendReset(const uint8_t* syn, const uint8_t* syn_tcp) {
    uint8_t r[54] = {};
    std::copy_n(syn + 6, 6, r);  // to the SYN's sender
    std::copy_n(syn, 6, r + 6);  // from the address it was sent to
    r[12] = 0x08;
    uint8_t* ip = r + 14;
    ip[0] = 0x45;
    ip[3] = 40;
    ip[6] = 0x40;
    ip[8] = 64;
    ip[9] = 6;
    std::copy_n(syn + 30, 4, ip + 12);
    std::copy_n(syn + 26, 4, ip + 16);
    const uint16_t ip_sum = Checksum(ip, 20);
    ip[10] = static_cast<uint8_t>(ip_sum >> 8);
    ip[11] = static_cast<uint8_t>(ip_sum);
    uint8_t* tcp = ip + 20;
    std::copy_n(syn_tcp + 2, 2, tcp);  // source port: the SYN's destination port
    std::copy_n(syn_tcp, 2, tcp + 2);  // destination port: the SYN's source port
    uint32_t ack = ((uint32_t{syn_tcp[4]} << 24) | (uint32_t{syn_tcp[5]} << 16) |
                    (uint32_t{syn_tcp[6]} << 8) | syn_tcp[7]) +
                   1;
    for (int i = 0; i < 4; ++i) tcp[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    tcp[12] = 0x50;
    tcp[13] = 0x14;  // RST, ACK
    uint8_t pseudo[12 + 20] = {};
    std::copy_n(ip + 12, 8, pseudo);
    pseudo[9] = 6;
    pseudo[11] = 20;
    std::copy_n(tcp, 20, pseudo + 12);
    const uint16_t tcp_sum = Checksum(pseudo, sizeof pseudo);
    tcp[16] = static_cast<uint8_t>(tcp_sum >> 8);
    tcp[17] = static_cast<uint8_t>(tcp_sum);
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_ifindex = ifindex_;
    a.sll_halen = 6;
    std::copy_n(r, 6, a.sll_addr);
    sendto(fd_, r, sizeof r, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  int ifindex_ = 0;
  std::mutex mu_;
  std::map<std::pair<std::string, uint16_t>, int> syns_;
};

// Starts `/bin/bash <script>` as uid/gid in `dir`, inside namespace `ns_path`. The
// caller reaps it.
pid_t SpawnScriptAs(const std::string& ns_path, uid_t uid, gid_t gid, const std::string& dir,
                    const std::string& script) {
  pid_t pid = fork();
  if (pid == 0) {
    int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(10);
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0 || chdir(dir.c_str()) != 0) {
      _exit(11);
    }
    execl("/bin/bash", "/bin/bash", script.c_str(), static_cast<char*>(nullptr));
    _exit(12);
  }
  return pid;
}

// Resident memory of a process in kB (VmRSS), or -1.
long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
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

  void StartService(bool drop_net_raw = false,
                    const std::string& config = "{\"libpcap\":\"enable\"}") {
    sb.MakeServiceDirs();
    sb.WriteConfig(config);
    sb.AppendEximLog("");
    SandboxOptions o;
    o.netns = net.svc;
    o.drop_net_raw = drop_net_raw;
    sb.Start(o);
  }

  void StartCapturing(const std::string& config = "{\"libpcap\":\"enable\"}") {
    StartService(false, config);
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
  NamespaceListener smtp4(net.Path(net.peer), AF_INET, "192.0.2.2", 25, 16);
  NamespaceListener smtp6(net.Path(net.peer), AF_INET6, "2001:db8::2", 25, 16);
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
  // The connecting process works in this test's directory, which it inherited.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{uid, account.name, "SourceIP:192.0.2.1:40512", "per attempt",
                                      "Direct SMTP abuse", cwd, "", "", "NULL", "19"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{uid, account.name, "SourceIP:2001:db8::1:40513",
                                               "per attempt", "Direct SMTP abuse", cwd, "", "",
                                               "NULL", "19"}));
}

// Root, a system-set account, and port 587 give nothing; a later connection of the test
// account shows the monitor was watching all along.
TEST_F(DirectSmtpE2ETest, SystemAccountsAndSubmissionPortAreNotAlerted) {
  NamespaceListener smtp(net.Path(net.peer), AF_INET, "192.0.2.2", 25, 16);
  NamespaceListener submission(net.Path(net.peer), AF_INET, "192.0.2.2", 587, 16);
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
  NamespaceListener smtp(net.Path(net.peer), AF_INET, "192.0.2.2", 25, 16);
  NamespaceListener submission(net.Path(net.peer), AF_INET, "192.0.2.2", 587, 16);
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

// A script run by the account from its site's directory: the alert, right after it the
// record naming the script's process (its pid, program, directory and command), and the
// row with that directory.
TEST_F(DirectSmtpE2ETest, ScriptIsNamedWithItsPidAndDirectory) {
  NamespaceListener smtp(net.Path(net.peer), AF_INET, "192.0.2.2", 25, 16);
  ASSERT_GE(smtp.fd, 0);
  TempDir home("mwpk-home");
  const std::string site = home / "public_html";
  ASSERT_EQ(chmod(home.path().c_str(), 0755), 0);
  std::filesystem::create_directory(site);
  // A builtin waits on the connection, so the script is one process throughout.
  std::ofstream(site + "/send.sh") << "exec 3<>/dev/tcp/192.0.2.2/25 && read -t 3 -u 3\n";
  StartCapturing();

  const pid_t script = SpawnScriptAs(net.Path(net.svc), account.uid, account.gid, site, "send.sh");
  ASSERT_GT(script, 0);
  const std::string who =
      account.name + " (UID : " + std::to_string(account.uid) + ") from 192.0.2.1:";
  const bool recorded = sb.WaitForLog("[ZorizedEdu] Direct SMTP process of " + who, 10s);
  kill(script, SIGKILL);
  waitpid(script, nullptr, 0);
  ASSERT_TRUE(recorded) << sb.ServiceLog();

  const std::string log = sb.ServiceLog();
  const std::string alert_head =
      " \n[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   " + account.name +
      " (UID : " + std::to_string(account.uid) + ")\n   Source: 192.0.2.1:";
  const size_t alert = log.find(alert_head);
  ASSERT_NE(alert, std::string::npos) << log;
  const size_t target_end = log.find("   Target: 192.0.2.2\n", alert) + 21;
  // The next record, stamp aside, is the process record.
  const std::string next =
      log.substr(target_end + 20, log.find('\n', target_end) - target_end - 20);
  const std::string port =
      log.substr(alert + alert_head.size(),
                 log.find('\n', alert + alert_head.size()) - alert - alert_head.size());
  EXPECT_EQ(next, "[ZorizedEdu] Direct SMTP process of " + who + port + ": pid " +
                      std::to_string(script) + ", exe \"" +
                      std::filesystem::canonical("/bin/bash").string() + "\", cwd \"" + site +
                      "\", command \"/bin/bash send.sh\"")
      << log;
  ASSERT_TRUE(sb.WaitForRows(1, 10s)) << log;
  EXPECT_EQ(
      sb.Query("SELECT sender, cwd, authsender, timeinterval FROM emailreports"),
      (ServiceSandbox::Rows{{account.name, site, "SourceIP:192.0.2.1:" + port, "per attempt"}}));
}

// The far side refuses 20 ms after the SYN, as a host a round trip away would: by the time
// a look 50 ms later ran, the socket would be gone; the look at capture time finds it.
TEST_F(DirectSmtpE2ETest, ConnectionRefusedAfterARoundTripGivesOneFinding) {
  PeerTap tap(net.Path(net.peer), net.peer_if);
  ASSERT_TRUE(tap.ok());
  StartCapturing();
  EXPECT_EQ(ConnectAs(net.Path(net.svc), account.uid, account.gid, AF_INET, "192.0.2.1", 40800,
                      "192.0.2.3", 25),
            13);  // connect() failed: refused
  EXPECT_EQ(tap.Syns("192.0.2.3", 40800), 1);
  ASSERT_TRUE(sb.WaitForLog(Alert(account.name, account.uid, "192.0.2.1", 40800, "192.0.2.3"), 10s))
      << sb.ServiceLog();
  ASSERT_TRUE(sb.WaitForRows(1, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountOf(sb.ServiceLog(), "[!!! ALERT !!!]"), 1) << sb.ServiceLog();
  EXPECT_EQ(sb.Query("SELECT count(*), max(authsender) FROM emailreports"),
            (ServiceSandbox::Rows{{"1", "SourceIP:192.0.2.1:40800"}}));
}

// The far side drops the SYN, so the kernel sends it again: still one finding.
TEST_F(DirectSmtpE2ETest, RetransmittedSynGivesOneFinding) {
  PeerTap tap(net.Path(net.peer), net.peer_if);
  ASSERT_TRUE(tap.ok());
  StartCapturing();
  std::thread attempt([&] {
    EXPECT_EQ(ConnectAs(net.Path(net.svc), account.uid, account.gid, AF_INET, "192.0.2.1", 40900,
                        "192.0.2.4", 25, 2500ms, /*nonblocking=*/true),
              0);
  });
  const bool retransmitted = tap.WaitSyns("192.0.2.4", 40900, 2, 5s);
  attempt.join();
  ASSERT_TRUE(retransmitted) << tap.Syns("192.0.2.4", 40900) << " SYN(s) seen";
  ASSERT_TRUE(sb.WaitForRows(1, 10s)) << sb.ServiceLog();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountOf(sb.ServiceLog(), "[!!! ALERT !!!]"), 1) << sb.ServiceLog();
  EXPECT_EQ(sb.Query("SELECT count(*) FROM emailreports"), (ServiceSandbox::Rows{{"1"}}));
}

// Port 465 is not watched by default; "direct_smtp_ports" adds it.
TEST_F(DirectSmtpE2ETest, SubmissionPortsAreWatchedOnlyWhenConfigured) {
  NamespaceListener smtp(net.Path(net.peer), AF_INET, "192.0.2.2", 25, 16);
  NamespaceListener smtps(net.Path(net.peer), AF_INET, "192.0.2.2", 465, 16);
  ASSERT_GE(smtp.fd, 0);
  ASSERT_GE(smtps.fd, 0);
  const std::string svc = net.Path(net.svc);
  StartCapturing();
  EXPECT_EQ(ConnectAs(svc, account.uid, account.gid, AF_INET, "192.0.2.1", 41001, "192.0.2.2", 465),
            0);
  EXPECT_EQ(ConnectAs(svc, account.uid, account.gid, AF_INET, "192.0.2.1", 41002, "192.0.2.2", 25),
            0);
  ASSERT_TRUE(sb.WaitForLog(Alert(account.name, account.uid, "192.0.2.1", 41002, "192.0.2.2"), 10s))
      << sb.ServiceLog();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountOf(sb.ServiceLog(), "[!!! ALERT !!!]"), 1) << sb.ServiceLog();
  sb.Kill();

  ServiceSandbox configured;
  configured.MakeServiceDirs();
  configured.WriteConfig(R"({"libpcap": "enable", "Direct_SMTP_Ports": [25, 465]})");
  configured.AppendEximLog("");
  SandboxOptions o;
  o.netns = net.svc;
  configured.Start(o);
  ASSERT_TRUE(configured.WaitForLog("[ZorizedEdu] Started pure-Go monitoring", 10s));
  ASSERT_TRUE(net.WaitCaptureReady());
  EXPECT_EQ(ConnectAs(svc, account.uid, account.gid, AF_INET, "192.0.2.1", 41003, "192.0.2.2", 465),
            0);
  ASSERT_TRUE(
      configured.WaitForLog(Alert(account.name, account.uid, "192.0.2.1", 41003, "192.0.2.2"), 10s))
      << configured.ServiceLog();
  ASSERT_TRUE(configured.WaitForRows(1, 10s));
  EXPECT_EQ(configured.Query("SELECT authsender FROM emailreports"),
            (ServiceSandbox::Rows{{"SourceIP:192.0.2.1:41003"}}));
}

// SYNs inside VLAN tags and after IPv6 extension headers pass the kernel filter and are
// attributed. The account's connections run over the service namespace's loopback
// interface, which is not captured, between addresses of its own; the test then sends
// copies of their SYNs, wrapped in tags or extension headers, to the captured interface.
// Every copy must give its finding.
TEST_F(DirectSmtpE2ETest, SynsInVlanTagsAndAfterIPv6ExtensionHeadersAreNotLost) {
  ASSERT_TRUE(TestNet::Run("ip -n " + net.svc + " addr add 198.51.100.5/32 dev lo"));
  ASSERT_TRUE(TestNet::Run("ip -n " + net.svc + " addr add 2001:db8:1::5/128 dev lo"));
  const std::string svc = net.Path(net.svc);
  NamespaceListener smtp4(svc, AF_INET, "198.51.100.5", 25, 16);
  NamespaceListener smtp6(svc, AF_INET6, "2001:db8:1::5", 25, 16);
  ASSERT_GE(smtp4.fd, 0);
  ASSERT_GE(smtp6.fd, 0);
  PeerTap tap(net.Path(net.peer), net.peer_if);
  ASSERT_TRUE(tap.ok());
  StartCapturing();

  using Ext = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;
  const std::vector<uint8_t> opts(7, 0), frag = {0, 0, 1, 0, 0, 0, 7};
  std::vector<uint8_t> ah(11, 0);
  ah[0] = 1;
  struct Variant {
    const char* name;
    std::vector<uint16_t> tags;
    bool ipv6;
    Ext extensions;
  };
  const std::vector<Variant> variants = {
      {"one 802.1Q tag", {0x8100}, false, {}},
      {"802.1ad and 802.1Q", {0x88A8, 0x8100}, false, {}},
      {"three tags", {0x9100, 0x88A8, 0x8100}, false, {}},
      {"hop-by-hop", {}, true, {{0, opts}}},
      {"hop-by-hop, routing, destination options", {}, true, {{0, opts}, {43, opts}, {60, opts}}},
      {"first fragment", {}, true, {{44, frag}}},
      {"AH", {}, true, {{51, ah}}},
      {"tag and destination options", {0x8100}, true, {{60, opts}}},
  };
  std::vector<std::thread> holders;
  for (size_t i = 0; i < variants.size(); ++i) {
    const bool v6 = variants[i].ipv6;
    holders.emplace_back([&, i, v6] {
      EXPECT_EQ(ConnectAs(svc, account.uid, account.gid, v6 ? AF_INET6 : AF_INET,
                          v6 ? "2001:db8:1::5" : "198.51.100.5", static_cast<uint16_t>(42000 + i),
                          v6 ? "2001:db8:1::5" : "198.51.100.5", 25, 4000ms),
                0);
    });
  }
  ASSERT_TRUE(TestNet::Run("for i in $(seq 300); do [ \"$(ip netns exec " + net.svc +
                           " ss -Htn state established '( sport >= :42000 and sport < :42100 )' "
                           "| wc -l)\" -ge " +
                           std::to_string(variants.size()) +
                           " ] && exit 0; sleep 0.01; done; exit 1"));
  for (size_t i = 0; i < variants.size(); ++i) {
    FrameLayout s;
    s.vlan_tpids = variants[i].tags;
    s.ipv6 = variants[i].ipv6;
    s.src4 = s.dst4 = {198, 51, 100, 5};
    s.src6 = s.dst6 = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    s.ipv6_extensions = variants[i].extensions;
    s.src_port = static_cast<uint16_t>(42000 + i);
    EXPECT_TRUE(tap.Inject(BuildFrame(s).bytes)) << variants[i].name;
  }
  for (size_t i = 0; i < variants.size(); ++i) {
    const char* addr = variants[i].ipv6 ? "2001:db8:1::5" : "198.51.100.5";
    EXPECT_TRUE(sb.WaitForLog(
        Alert(account.name, account.uid, addr, static_cast<uint16_t>(42000 + i), addr), 10s))
        << variants[i].name << "\n"
        << sb.ServiceLog();
  }
  for (std::thread& t : holders) t.join();
  EXPECT_EQ(CountOf(sb.ServiceLog(), "[!!! ALERT !!!]"), static_cast<int>(variants.size()));
}

// A bounded SYN flood from one account: 200,000 SYNs to many ports of an address that
// never answers. The kernel filter keeps the unwatched ports out of user space; the
// account gets 20 findings for its minute and the rest is only counted; the service's
// memory stays flat, its log and table small, and it still reports another account at
// once.
TEST_F(DirectSmtpE2ETest, SynFloodFromOneAccountIsBounded) {
  TestAccount second{"mwpq" + kSuffix};
  ASSERT_TRUE(second.ok);
  NamespaceListener smtp(net.Path(net.peer), AF_INET, "192.0.2.2", 25, 16);
  ASSERT_GE(smtp.fd, 0);
  StartCapturing(R"({"libpcap": "enable", "direct_smtp_ports": [25, 465, 587]})");
  const long rss_before = RssKb(sb.pid());
  ASSERT_GT(rss_before, 0);

  pid_t flood = fork();
  if (flood == 0) {
    int ns = open(net.Path(net.svc).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(10);
    if (setgroups(0, nullptr) != 0 || setresgid(account.gid, account.gid, account.gid) != 0 ||
        setresuid(account.uid, account.uid, account.uid) != 0) {
      _exit(11);
    }
    constexpr int kTotal = 200000, kBatch = 500;
    const uint16_t watched[] = {25, 465, 587};
    int fds[kBatch];
    for (int sent = 0; sent < kTotal; sent += kBatch) {
      for (int j = 0; j < kBatch; ++j) {
        const int i = sent + j;
        fds[j] = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(i % 10 < 3 ? watched[i % 3] : static_cast<uint16_t>(2000 + i % 1000));
        inet_pton(AF_INET, "192.0.2.4", &a.sin_addr);
        connect(fds[j], reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      for (int j = 0; j < kBatch; ++j) close(fds[j]);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(flood, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Still responsive: another account is reported at once.
  EXPECT_EQ(ConnectAs(net.Path(net.svc), second.uid, second.gid, AF_INET, "192.0.2.1", 43001,
                      "192.0.2.2", 25),
            0);
  ASSERT_TRUE(sb.WaitForLog(Alert(second.name, second.uid, "192.0.2.1", 43001, "192.0.2.2"), 10s))
      << sb.ServiceLog().substr(0, 4000);
  EXPECT_TRUE(sb.Running());
  const std::string log = sb.ServiceLog();
  EXPECT_EQ(CountOf(log, "   User:   " + account.name + " "), 20);
  // Rows are written by the store's own thread: wait for all 21 before counting them.
  EXPECT_TRUE(sb.WaitForRows(21, 20s)) << sb.ServiceLog();
  EXPECT_EQ(sb.Query("SELECT count(*) FROM emailreports WHERE sender = '" + account.name + "'"),
            (ServiceSandbox::Rows{{"20"}}));
  EXPECT_LT(log.size(), 64u * 1024) << "service log grew to " << log.size() << " bytes";
  const long rss_after = RssKb(sb.pid());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer build keeps freed memory in quarantine (hundreds of MB under this churn),
  // so its resident size says nothing about the service's own.
#else
  EXPECT_LT(rss_after - rss_before, 16 * 1024) << rss_before << " kB -> " << rss_after << " kB";
#endif
  std::cout << "flood: service RSS " << rss_before << " kB before, " << rss_after
            << " kB after; log " << log.size() << " bytes\n";
}

}  // namespace
}  // namespace mw::testing
