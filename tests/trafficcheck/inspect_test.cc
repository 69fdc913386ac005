// Judging frames: the pure tests on the capture thread, then the pause, lookup and
// report on the inspection pool, with a fake clock, in-memory socket tables and a
// recording sink.
#include "trafficcheck/inspect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/capture_log.h"
#include "support/frame_builder.h"
#include "trafficcheck/address_text.h"
#include "trafficcheck/fake_net.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

std::string Line(const std::string& local, const std::string& remote, const std::string& uid) {
  return "   1: " + local + " " + remote + " 01 00000000:00000000 00:00000000 00000000 " + uid +
         "        0 4242 1 0000000000000000 20 4 30 10 -1\n";
}

DecodedFrame Frame(const FrameLayout& s) { return DecodeFrame(BuildFrame(s).bytes); }

std::array<uint8_t, 16> V6(const char* text) {
  std::array<uint8_t, 16> a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

TEST(SmtpAttemptTest, PureTests) {
  struct Case {
    const char* name;
    FrameLayout layout;
    bool passes;
  };
  auto v4 = [](std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t port = 25,
               uint8_t flags = 0x02) {
    FrameLayout s;
    s.src4 = src;
    s.dst4 = dst;
    s.dst_port = port;
    s.tcp_flags = flags;
    return s;
  };
  auto v6 = [](const char* src, const char* dst) {
    FrameLayout s;
    s.ipv6 = true;
    s.src6 = V6(src);
    s.dst6 = V6(dst);
    return s;
  };
  FrameLayout udp = v4({192, 0, 2, 10}, {192, 0, 2, 20});
  udp.protocol = 17;
  FrameLayout later_fragment = v4({192, 0, 2, 10}, {192, 0, 2, 20});
  later_fragment.ipv4_fragment = 3;
  const Case cases[] = {
      {"SYN to 25", v4({192, 0, 2, 10}, {192, 0, 2, 20}), true},
      {"SYN+ACK to 25 passes too", v4({192, 0, 2, 10}, {192, 0, 2, 20}, 25, 0x12), true},
      {"ACK only", v4({192, 0, 2, 10}, {192, 0, 2, 20}, 25, 0x10), false},
      {"587", v4({192, 0, 2, 10}, {192, 0, 2, 20}, 587), false},
      {"465", v4({192, 0, 2, 10}, {192, 0, 2, 20}, 465), false},
      {"from 127.0.0.1", v4({127, 0, 0, 1}, {192, 0, 2, 20}), false},
      {"to 127.0.0.1", v4({192, 0, 2, 10}, {127, 0, 0, 1}), false},
      {"from 127.0.0.2 is not the loopback text", v4({127, 0, 0, 2}, {192, 0, 2, 20}), true},
      {"IPv6", v6("2001:db8::10", "2001:db8::20"), true},
      {"from ::1", v6("::1", "2001:db8::20"), false},
      {"to ::1", v6("2001:db8::10", "::1"), false},
      {"from ::ffff:127.0.0.1 (text 127.0.0.1)", v6("::ffff:127.0.0.1", "2001:db8::20"), false},
      {"to ::ffff:127.0.0.1", v6("2001:db8::10", "::ffff:127.0.0.1"), false},
      {"from ::ffff:127.0.0.2", v6("::ffff:127.0.0.2", "2001:db8::20"), true},
      {"from ::127.0.0.1 (text ::7f00:1)", v6("::127.0.0.1", "2001:db8::20"), true},
      {"from ::2", v6("::2", "2001:db8::20"), true},
      {"UDP to 25", udp, false},
      {"later fragment", later_fragment, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SmtpAttempt> a = smtpAttemptOf(Frame(c.layout));
    ASSERT_EQ(a.has_value(), c.passes);
    if (!a) continue;
    EXPECT_EQ(a->src_port, 40512);
    EXPECT_EQ(a->dst_port, 25);
    // The attempt's address texts are the frame's.
    EXPECT_EQ(FormatIPv6(a->src),
              c.layout.ipv6 ? FormatIPv6(c.layout.src6) : FormatIPv4(c.layout.src4));
  }
  EXPECT_FALSE(smtpAttemptOf(DecodedFrame()).has_value());
}

TEST(SystemUsersTest, WholeNameCaseSensitive) {
  for (const char* n : {"root", "exim", "mailnull", "webuzo", "cpanel", "nobody", "mail"}) {
    EXPECT_TRUE(IsSystemUser(n)) << n;
  }
  for (const char* n : {"Root", "roo", "root ", "mailer", "", "unknown"}) {
    EXPECT_FALSE(IsSystemUser(n)) << n;
  }
}

// Everything one inspection needs, on a fake clock.
struct InspectionFixture {
  explicit InspectionFixture(PacketInspector::Options o = {})
      : files(&log.clock), inspector(log.logger, sink, log.clock, files, users, o) {}

  // ::ffff:192.0.2.10 port 40512 -> ::ffff:192.0.2.20 port 25 owned by `uid`, in tcp.
  void OwnIPv4Connection(const std::string& uid) {
    files.Set("/proc/net/tcp", kHeading + Line("0A0200C0:9E40", "140200C0:0019", uid));
  }

  CapturedLog log;
  RecordingSink sink;
  FakeProcFiles files;
  FakeUsers users;
  PacketInspector inspector;  // last: stopped first
};

const char* kAlert4 =
    "\n[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   mwuser1 (UID : 1001)\n   "
    "Source: 192.0.2.10:40512\n   Target: 192.0.2.20\n";

TEST(PacketInspectorTest, AlertAndFindingAfterThePause) {
  InspectionFixture f;
  f.OwnIPv4Connection("1001");
  f.users.names["1001"] = "mwuser1";
  f.sink.SetInterval("50/h");
  const MonoTime queued = f.log.clock.Now();
  f.inspector.inspectPacket(Frame(FrameLayout{}));
  f.inspector.Finish();

  ASSERT_EQ(f.log.Messages(), std::vector<std::string>{kAlert4});
  // The record is the stamp, a space, then the message with its own line feeds.
  EXPECT_EQ(f.log.Records()[0].substr(19), std::string(" ") + kAlert4);
  std::vector<std::pair<std::string, MonoTime>> opens = f.files.opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].first, "/proc/net/tcp");
  EXPECT_GE(opens[0].second - queued, 50ms);
  ASSERT_EQ(f.sink.findings(), (std::vector<Finding>{Finding{
                                   .kind = FindingKind::kDirectSmtp,
                                   .time = FormatEximStamp(f.log.clock.WallNow()),
                                   .source = "1001",
                                   .sender = "mwuser1",
                                   .authsender = "SourceIP:192.0.2.10:40512",
                                   .timeinterval = "50/h",
                                   .remarks = "Direct SMTP abuse",
                               }}));
}

// Runs `frames` through a fresh inspector and returns the log messages and sink calls.
struct Outcome {
  std::vector<std::string> messages;
  std::vector<Finding> calls;
};
Outcome Inspect(const std::vector<FrameLayout>& frames,
                const std::map<std::string, std::string>& proc,
                const std::map<std::string, std::string>& names) {
  CapturedLog log;
  RecordingSink sink;
  FakeProcFiles files(&log.clock);
  for (const auto& [path, content] : proc) files.Set(path, content);
  FakeUsers users;
  users.names = names;
  {
    PacketInspector inspector(log.logger, sink, log.clock, files, users);
    for (const FrameLayout& s : frames) inspector.inspectPacket(Frame(s));
  }
  return Outcome{log.Messages(), sink.findings()};
}

TEST(PacketInspectorTest, OwnerDecidesTheReport) {
  const std::string tcp1001 = kHeading + Line("0A0200C0:9E40", "140200C0:0019", "1001");
  FrameLayout v6;
  v6.ipv6 = true;
  v6.src6 = V6("2001:db8::10");
  v6.dst6 = V6("2001:db8::20");
  const std::string tcp6_1002 = kHeading + Line("B80D0120000000000000000010000000:9E40",
                                                "B80D0120000000000000000020000000:0019", "1002");

  // Account without a user-database entry: "unknown" with the UID.
  Outcome unknown = Inspect({FrameLayout{}}, {{"/proc/net/tcp", tcp1001}}, {});
  ASSERT_EQ(unknown.calls.size(), 1u);
  EXPECT_EQ(unknown.calls[0].sender, "unknown");
  EXPECT_NE(unknown.messages[0].find("   User:   unknown (UID : 1001)\n"), std::string::npos);

  // System accounts, whatever their UID: nothing.
  for (const char* name : {"root", "exim", "nobody"}) {
    Outcome o = Inspect({FrameLayout{}}, {{"/proc/net/tcp", tcp1001}}, {{"1001", name}});
    EXPECT_TRUE(o.messages.empty()) << name;
    EXPECT_TRUE(o.calls.empty()) << name;
  }

  // No socket with the connection: nothing, silently.
  Outcome none = Inspect({FrameLayout{}}, {{"/proc/net/tcp", kHeading}}, {{"1001", "mwuser1"}});
  EXPECT_TRUE(none.messages.empty());
  EXPECT_TRUE(none.calls.empty());

  // IPv6: the address text directly followed by ":" and the port.
  Outcome six = Inspect({v6}, {{"/proc/net/tcp6", tcp6_1002}}, {{"1002", "mwuser2"}});
  ASSERT_EQ(six.messages.size(), 1u);
  EXPECT_EQ(six.messages[0],
            "\n[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   mwuser2 (UID : 1002)\n   "
            "Source: 2001:db8::10:40512\n   Target: 2001:db8::20\n");
  ASSERT_EQ(six.calls.size(), 1u);
  EXPECT_EQ(six.calls[0].authsender, "SourceIP:2001:db8::10:40512");
  EXPECT_EQ(six.calls[0].source, "1002");
  EXPECT_EQ(six.calls[0].timeinterval, "1 Hour");

  // Nothing is remembered between frames: a retransmitted SYN is reported again.
  Outcome twice =
      Inspect({FrameLayout{}, FrameLayout{}}, {{"/proc/net/tcp", tcp1001}}, {{"1001", "mwuser1"}});
  EXPECT_EQ(twice.calls.size(), 2u);
  EXPECT_EQ(twice.messages.size(), 2u);

  // Frames that fail the pure tests never reach the tables.
  FrameLayout submission;
  submission.dst_port = 587;
  Outcome skipped = Inspect({submission}, {{"/proc/net/tcp", tcp1001}}, {{"1001", "mwuser1"}});
  EXPECT_TRUE(skipped.calls.empty());
}

// inspectPacket returns while lookups are stuck; when the queue is full, passing frames
// are dropped and counted in one record.
TEST(PacketInspectorTest, NeverWaitsForLookupsAndDropsWhenFull) {
  InspectionFixture f(PacketInspector::Options{.workers = 1, .queue_capacity = 2});
  f.OwnIPv4Connection("1001");
  f.users.names["1001"] = "mwuser1";
  f.files.Hold();
  f.inspector.inspectPacket(Frame(FrameLayout{}));
  ASSERT_TRUE(f.files.WaitHeldOpen());  // the one worker is stuck in its lookup
  for (int i = 0; i < 5; ++i)
    f.inspector.inspectPacket(Frame(FrameLayout{}));  // 2 queued, 3 dropped
  f.files.Release();
  f.inspector.Finish();
  EXPECT_EQ(f.sink.size(), 3u);
  std::vector<std::string> messages = f.log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "[ZorizedEdu] Inspection queue full: 3 SYN frames to port 25 dropped "
                       "without inspection\n"),
            1)
      << ::testing::PrintToString(messages);
}

// Several capture threads hand frames over at once; every passing frame is inspected once.
TEST(PacketInspectorTest, ConcurrentCaptureThreadsEachFrameReportedOnce) {
  CapturedLog log;
  RecordingSink sink;
  FakeProcFiles files(&log.clock);
  files.Set("/proc/net/tcp", kHeading + Line("0A0200C0:9E40", "140200C0:0019", "1001"));
  FakeUsers users;
  users.names["1001"] = "mwuser1";
  constexpr int kThreads = 4, kPerThread = 200;
  {
    PacketInspector inspector(log.logger, sink, log.clock, files, users);
    std::vector<std::thread> captures;
    for (int t = 0; t < kThreads; ++t) {
      captures.emplace_back([&] {
        FrameLayout other;
        other.dst_port = 443;
        const DecodedFrame smtp = Frame(FrameLayout{}), https = Frame(other);
        for (int i = 0; i < kPerThread; ++i) {
          inspector.inspectPacket(smtp);
          inspector.inspectPacket(https);
        }
      });
    }
    for (std::thread& t : captures) t.join();
  }
  EXPECT_EQ(sink.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(log.Messages().size(), size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace mw::testing
