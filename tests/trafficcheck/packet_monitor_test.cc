// Interface capture with scripted interfaces and sockets.
#include "trafficcheck/packet_monitor.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/capture_log.h"
#include "support/frame_builder.h"
#include "trafficcheck/address_text.h"
#include "trafficcheck/fake_net.h"
#include "trafficcheck/syn_filter.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;

class FakeInterfaces final : public InterfaceLister {
 public:
  Result<std::vector<NetInterface>> result = std::vector<NetInterface>{};
  Result<std::vector<NetInterface>> List() override { return result; }
};

// Sockets that replay a script of reads (frames or errors), then fail every further read;
// each socket calls on_script_end once, at its first read past the script.
class ScriptedSockets final : public PacketSockets {
 public:
  struct Step {
    std::vector<uint8_t> frame;  // used when error is empty
    std::string error;
  };
  std::map<std::string, std::vector<Step>> scripts;  // by interface name
  std::map<std::string, std::string> open_errors;    // by interface name
  std::function<void()> on_script_end;
  std::vector<std::string> opened;
  std::vector<size_t> buffer_sizes;
  std::vector<BpfInstruction> filter;  // the program of the latest Open
  std::mutex mu;

  Result<std::unique_ptr<PacketSocket>> Open(const NetInterface& nif,
                                             std::span<const BpfInstruction> program) override {
    std::lock_guard<std::mutex> lock(mu);
    opened.push_back(nif.name);
    filter.assign(program.begin(), program.end());
    if (auto it = open_errors.find(nif.name); it != open_errors.end()) return Error(it->second);
    return std::unique_ptr<PacketSocket>(std::make_unique<Socket>(this, scripts[nif.name]));
  }

 private:
  class Socket final : public PacketSocket {
   public:
    Socket(ScriptedSockets* owner, std::vector<Step> steps)
        : owner_(owner), steps_(steps.begin(), steps.end()) {}
    Result<size_t> Read(std::span<uint8_t> buffer) override {
      {
        std::lock_guard<std::mutex> lock(owner_->mu);
        owner_->buffer_sizes.push_back(buffer.size());
      }
      if (steps_.empty()) {
        if (!ended_) owner_->on_script_end();
        ended_ = true;
        return Error("recvfrom: network is down");
      }
      Step s = std::move(steps_.front());
      steps_.pop_front();
      if (!s.error.empty()) return Error(s.error);
      size_t n = std::min(buffer.size(), s.frame.size());
      std::copy_n(s.frame.begin(), n, buffer.begin());
      return n;
    }
    Result<uint64_t> TakeDrops() override { return uint64_t{0}; }

   private:
    ScriptedSockets* owner_;
    std::deque<Step> steps_;
    bool ended_ = false;
  };
};

NetInterface Nif(int index, const char* name, bool up, bool loopback,
                 std::vector<uint8_t> hw = {2, 0, 0, 0, 0, 1}) {
  NetInterface n;
  n.index = index;
  n.mtu = 1500;
  n.name = name;
  n.hw_addr = std::move(hw);
  n.up = up;
  n.loopback = loopback;
  return n;
}

// The connection of an IPv4 frame built from `s`.
TcpConnection ConnOf(const FrameLayout& s) {
  return TcpConnection{.local = MapIPv4(s.src4),
                       .remote = MapIPv4(s.dst4),
                       .local_port = s.src_port,
                       .remote_port = s.dst_port};
}

struct MonitorFixture {
  explicit MonitorFixture(PacketInspector::Options o = {})
      : files(&log.clock),
        monitor(log.logger, sink, log.clock,
                NetPlatform{interfaces, sockets, files, users, diag, processes}, std::move(o)) {
    sockets.on_script_end = [this] { monitor.RequestStop(); };
    users.names["1001"] = "mwuser1";
    diag.Set(ConnOf(FrameLayout{}), SocketOwner{1001, 0});
  }
  int Count(const std::string& message) const {
    std::vector<std::string> m = log.Messages();
    return static_cast<int>(std::count(m.begin(), m.end(), message));
  }

  CapturedLog log;
  RecordingSink sink;
  FakeInterfaces interfaces;
  ScriptedSockets sockets;
  FakeProcFiles files;
  FakeUsers users;
  FakeSocketDiag diag;
  FakeProcesses processes;
  PacketMonitor monitor;
};

const std::string kStarted =
    "[ZorizedEdu] Started pure-Go monitoring on all active interfaces...\n";

TEST(PacketMonitorTest, EnumerationErrorEndsWithoutStartMessage) {
  MonitorFixture f;
  f.interfaces.result = Error("netlink: operation not permitted");
  f.monitor.Run();
  EXPECT_EQ(f.log.Messages(), std::vector<std::string>{
                                  "[ZorizedEdu] Error getting interfaces: netlink: operation not "
                                  "permitted\n"});
  EXPECT_TRUE(f.sockets.opened.empty());
}

TEST(PacketMonitorTest, CapturesOnlyUpNonLoopbackInterfaces) {
  MonitorFixture f;
  f.interfaces.result = std::vector<NetInterface>{
      Nif(1, "lo", true, true, {}), Nif(2, "eth0", true, false), Nif(3, "eth1", false, false),
      Nif(4, "lo2", false, true), Nif(5, "veth0", true, false)};
  f.monitor.Run();
  std::sort(f.sockets.opened.begin(), f.sockets.opened.end());
  EXPECT_EQ(f.sockets.opened, (std::vector<std::string>{"eth0", "veth0"}));
  EXPECT_EQ(f.Count(kStarted), 1);

  MonitorFixture only_lo;
  only_lo.interfaces.result = std::vector<NetInterface>{Nif(1, "lo", true, true, {})};
  only_lo.monitor.Run();
  EXPECT_TRUE(only_lo.sockets.opened.empty());
  EXPECT_EQ(only_lo.log.Messages(), std::vector<std::string>{kStarted});
}

TEST(PacketMonitorTest, OpenFailureOneRecordPerInterface) {
  MonitorFixture f;
  f.interfaces.result =
      std::vector<NetInterface>{Nif(2, "eth0", true, false), Nif(3, "tun0", true, false, {})};
  f.sockets.open_errors["eth0"] = "socket: operation not permitted";
  f.sockets.open_errors["tun0"] = "socket: operation not permitted";
  f.monitor.Run();  // returns: every capture ended
  EXPECT_EQ(f.Count("[ZorizedEdu] Failed to listen on eth0: listen packet 02:00:00:00:00:01: "
                    "socket: operation not permitted\n"),
            1);
  EXPECT_EQ(f.Count("[ZorizedEdu] Failed to listen on tun0: listen packet : socket: operation not "
                    "permitted\n"),
            1);
  EXPECT_EQ(f.Count(kStarted), 1);
  EXPECT_EQ(f.log.Messages().size(), 3u);
}

TEST(PacketMonitorTest, FramesAreDecodedAndInspected) {
  ServiceMetrics metrics;
  MonitorFixture f(PacketInspector::Options{.metrics = &metrics});
  f.interfaces.result = std::vector<NetInterface>{Nif(2, "eth0", true, false)};
  FrameLayout https;
  https.dst_port = 443;
  FrameLayout long_syn;  // 1600 bytes on the wire: read cut to the buffer, still decoded
  long_syn.payload = 1600 - 14 - 20 - 40;
  long_syn.src_port = 40513;
  f.diag.Set(ConnOf(long_syn), SocketOwner{1001, 0});
  f.sockets.scripts["eth0"] = {{BuildFrame(https).bytes, ""},
                               {{}, "recvfrom: interrupted system call"},
                               {BuildFrame(FrameLayout{}).bytes, ""},
                               {BuildFrame(long_syn).bytes, ""}};
  f.monitor.Run();  // the inspections still queued finish before it returns
  EXPECT_EQ(f.sink.size(), 2u);
  EXPECT_EQ(f.Count("\n[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   mwuser1 (UID : "
                    "1001)\n   Source: 192.0.2.10:40512\n   Target: 192.0.2.20\n"),
            1);
  EXPECT_EQ(f.Count("\n[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   mwuser1 (UID : "
                    "1001)\n   Source: 192.0.2.10:40513\n   Target: 192.0.2.20\n"),
            1);
  for (size_t size : f.sockets.buffer_sizes) EXPECT_EQ(size, kCaptureBufferSize);
  // Three frames read (the failed read is none), two of them SYNs to port 25.
  EXPECT_EQ(metrics.framesCaptured.Value(), 3u);
  EXPECT_EQ(metrics.synsInspected.Value(), 2u);
}

// The sockets get the SYN filter of the watched ports, and the inspection watches the
// same ports.
TEST(PacketMonitorTest, WatchedPortsReachTheKernelFilterAndTheInspection) {
  MonitorFixture f(PacketInspector::Options{.ports = {25, 465}});
  f.interfaces.result = std::vector<NetInterface>{Nif(2, "eth0", true, false)};
  FrameLayout smtps;
  smtps.dst_port = 465;
  FrameLayout submission;
  submission.dst_port = 587;
  f.diag.Set(ConnOf(smtps), SocketOwner{1001, 0});
  f.diag.Set(ConnOf(submission), SocketOwner{1001, 0});
  f.sockets.scripts["eth0"] = {{BuildFrame(smtps).bytes, ""}, {BuildFrame(submission).bytes, ""}};
  f.monitor.Run();
  const uint16_t ports[] = {25, 465};
  const std::vector<BpfInstruction> want = BuildSynFilter(ports);
  ASSERT_EQ(f.sockets.filter.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(f.sockets.filter[i].code, want[i].code) << i;
    EXPECT_EQ(f.sockets.filter[i].k, want[i].k) << i;
  }
  ASSERT_EQ(f.sink.size(), 1u);
  EXPECT_EQ(f.sink.findings()[0].authsender, "SourceIP:192.0.2.10:40512");
}

// A lasting read error pauses the loop before each further read, with one record.
TEST(PacketMonitorTest, LastingReadErrorPausesWithOneRecord) {
  MonitorFixture f;
  f.interfaces.result = std::vector<NetInterface>{Nif(2, "eth0", true, false)};
  std::vector<ScriptedSockets::Step> steps(30, {{}, "recvfrom: network is down"});
  steps.push_back({BuildFrame(FrameLayout{}).bytes, ""});  // recovers
  for (int i = 0; i < 12; ++i) steps.push_back({{}, "recvfrom: network is down"});
  f.sockets.scripts["eth0"] = steps;
  const MonoTime start = f.log.clock.Now();
  f.monitor.Run();
  // One record per run of errors. Errors 10..30 and 10..12 of the second run each pause (the last
  // read, which ends the script, is a further error of the second run).
  const int pauses = (30 - kReadErrorsBeforePause + 1) + (13 - kReadErrorsBeforePause + 1);
  // The one inspection's 50 ms pause may overlap them on the shared fake clock.
  EXPECT_GE(f.log.clock.Now() - start, pauses * kReadErrorPause);
  EXPECT_LE(f.log.clock.Now() - start, pauses * kReadErrorPause + kInspectionPause);
  EXPECT_EQ(f.Count("[ZorizedEdu] Reading from eth0 keeps failing (recvfrom: network is down): "
                    "pausing 100 ms before each read until one succeeds\n"),
            2);
  EXPECT_EQ(f.sink.size(), 1u);
}

TEST(PacketMonitorTest, ConcurrentCapturesShareTheInspector) {
  MonitorFixture f;
  std::vector<NetInterface> nifs;
  // The same 100 SYNs, each of an account of its own, seen on every interface.
  std::vector<ScriptedSockets::Step> steps;
  for (uint16_t i = 0; i < 100; ++i) {
    FrameLayout s;
    s.src_port = static_cast<uint16_t>(30000 + i);
    f.diag.Set(ConnOf(s), SocketOwner{3000 + i, 0});
    steps.push_back({BuildFrame(s).bytes, ""});
  }
  for (int i = 0; i < 4; ++i) {
    std::string name = "eth" + std::to_string(i);
    nifs.push_back(Nif(2 + i, "", true, false));
    nifs.back().name = name;
    f.sockets.scripts[name] = steps;
  }
  f.interfaces.result = nifs;
  // Each socket waits at the end of its script until all have played theirs (so none
  // spins on failing reads, which would run the fake clock ahead), then all stop.
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  f.sockets.on_script_end = [&] {
    std::unique_lock<std::mutex> lock(mu);
    if (++finished == 4) {
      f.monitor.RequestStop();
      cv.notify_all();
    }
    cv.wait(lock, [&] { return finished == 4; });
  };
  f.monitor.Run();
  EXPECT_EQ(f.sink.size(), 100u);
}

}  // namespace
}  // namespace mw::testing
