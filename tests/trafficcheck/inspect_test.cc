// Judging frames: the pure tests and the first look on the capture thread, then the
// second look, the ledger and the report on the inspection pool, with a fake clock,
// fake socket diagnostics and processes, in-memory socket tables and a recording sink.
#include "trafficcheck/inspect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <future>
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

// The connection of a frame built from `s` (IPv4 layouts only).
TcpConnection ConnOf(const FrameLayout& s) {
  return TcpConnection{.local = s.ipv6 ? s.src6 : MapIPv4(s.src4),
                       .remote = s.ipv6 ? s.dst6 : MapIPv4(s.dst4),
                       .local_port = s.src_port,
                       .remote_port = s.dst_port};
}

FrameLayout FromPort(uint16_t port) {
  FrameLayout s;
  s.src_port = port;
  return s;
}

TEST(SmtpAttemptTest, PureTests) {
  struct Case {
    const char* name;
    FrameLayout layout;
    bool passes;           // with the default port 25
    bool passes_extended;  // with 25, 465 and 587 watched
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
      {"SYN to 25", v4({192, 0, 2, 10}, {192, 0, 2, 20}), true, true},
      {"SYN+ACK to 25 passes too", v4({192, 0, 2, 10}, {192, 0, 2, 20}, 25, 0x12), true, true},
      {"ACK only", v4({192, 0, 2, 10}, {192, 0, 2, 20}, 25, 0x10), false, false},
      {"587", v4({192, 0, 2, 10}, {192, 0, 2, 20}, 587), false, true},
      {"465", v4({192, 0, 2, 10}, {192, 0, 2, 20}, 465), false, true},
      {"2525 is watched by neither", v4({192, 0, 2, 10}, {192, 0, 2, 20}, 2525), false, false},
      {"from 127.0.0.1", v4({127, 0, 0, 1}, {192, 0, 2, 20}), false, false},
      {"to 127.0.0.1", v4({192, 0, 2, 10}, {127, 0, 0, 1}), false, false},
      {"from 127.0.0.2 is not the loopback text", v4({127, 0, 0, 2}, {192, 0, 2, 20}), true, true},
      {"IPv6", v6("2001:db8::10", "2001:db8::20"), true, true},
      {"from ::1", v6("::1", "2001:db8::20"), false, false},
      {"to ::1", v6("2001:db8::10", "::1"), false, false},
      {"from ::ffff:127.0.0.1 (text 127.0.0.1)", v6("::ffff:127.0.0.1", "2001:db8::20"), false,
       false},
      {"to ::ffff:127.0.0.1", v6("2001:db8::10", "::ffff:127.0.0.1"), false, false},
      {"from ::ffff:127.0.0.2", v6("::ffff:127.0.0.2", "2001:db8::20"), true, true},
      {"from ::127.0.0.1 (text ::7f00:1)", v6("::127.0.0.1", "2001:db8::20"), true, true},
      {"from ::2", v6("::2", "2001:db8::20"), true, true},
      {"UDP to 25", udp, false, false},
      {"later fragment", later_fragment, false, false},
  };
  const uint16_t default_ports[] = {25}, extended_ports[] = {25, 465, 587};
  const WatchedPorts by_default(default_ports), extended(extended_ports);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(smtpAttemptOf(Frame(c.layout), extended).has_value(), c.passes_extended);
    std::optional<SmtpAttempt> a = smtpAttemptOf(Frame(c.layout), by_default);
    ASSERT_EQ(a.has_value(), c.passes);
    if (!a) continue;
    EXPECT_EQ(a->src_port, 40512);
    EXPECT_EQ(a->dst_port, 25);
    // The attempt's address texts are the frame's.
    EXPECT_EQ(FormatIPv6(a->src),
              c.layout.ipv6 ? FormatIPv6(c.layout.src6) : FormatIPv4(c.layout.src4));
  }
  EXPECT_FALSE(smtpAttemptOf(DecodedFrame(), by_default).has_value());
}

TEST(SystemUsersTest, WholeNameCaseSensitive) {
  for (const char* n : {"root", "exim", "mailnull", "webuzo", "cpanel", "nobody", "mail"}) {
    EXPECT_TRUE(IsSystemUser(n)) << n;
  }
  for (const char* n : {"Root", "roo", "root ", "mailer", "", "unknown"}) {
    EXPECT_FALSE(IsSystemUser(n)) << n;
  }
}

TEST(EscapeForLogTest, CutsAndEscapes) {
  struct Case {
    std::string raw;
    size_t max;
    std::string out;
  } cases[] = {
      {"/home/acct/public_html", 100, "/home/acct/public_html"},
      {"", 10, ""},
      {"a\nb\tc\rd\x1b[31m\x7f", 100, "a\\x0ab\\x09c\\x0dd\\x1b[31m\\x7f"},
      {"say \"hi\" \\o/", 100, "say \\\"hi\\\" \\\\o/"},
      {std::string("nul\0byte", 8), 100, "nul\\x00byte"},
      {"abcdefgh", 5, "abcde..."},
      {"abc\n", 3, "abc..."},
      {"\xC3\xA9t\xC3\xA9", 100, "\xC3\xA9t\xC3\xA9"},  // UTF-8 passes through
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForLog(c.raw, c.max), c.out) << c.raw;
}

// Everything one inspection needs, on a fake clock. The default frame's connection
// (192.0.2.10:40512 -> 192.0.2.20:25) belongs to UID 1001 ("mwuser1"), socket inode 4242,
// held by process 777.
struct InspectionFixture {
  explicit InspectionFixture(PacketInspector::Options o = {})
      : files(&log.clock),
        inspector(log.logger, sink, log.clock, InspectionPlatform{files, users, diag, processes},
                  std::move(o)) {
    users.names["1001"] = "mwuser1";
  }
  void OwnDefaultConnection() { diag.Set(ConnOf(FrameLayout{}), SocketOwner{1001, 4242}); }
  void HoldByScript() {
    processes.Set(4242, ProcessInfo{.pid = 777,
                                    .exe = "/usr/bin/php8.2",
                                    .cwd = "/home/mwuser1/public_html",
                                    .cmdline = std::string("php\0mailer.php\0--to\0x\ny\0", 24)});
  }
  std::vector<std::string> Alerts() const {
    std::vector<std::string> out;
    for (const std::string& m : log.Messages()) {
      if (m.find("[!!! ALERT !!!]") != std::string::npos) out.push_back(m);
    }
    return out;
  }

  CapturedLog log;
  RecordingSink sink;
  FakeProcFiles files;
  FakeUsers users;
  FakeSocketDiag diag;
  FakeProcesses processes;
  PacketInspector inspector;  // last: stopped first
};

const char* kAlert4 =
    "\n[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   mwuser1 (UID : 1001)\n   "
    "Source: 192.0.2.10:40512\n   Target: 192.0.2.20\n";
const std::string kProcessPrefix =
    "[ZorizedEdu] Direct SMTP process of mwuser1 (UID : 1001) from 192.0.2.10:40512: ";

TEST(PacketInspectorTest, FirstLookAtOnceThenAlertProcessRecordAndFinding) {
  InspectionFixture f;
  f.OwnDefaultConnection();
  f.HoldByScript();
  const MonoTime start = f.log.clock.Now();
  f.inspector.inspectPacket(Frame(FrameLayout{}));
  EXPECT_EQ(f.diag.finds(), 1);  // on the calling thread, before inspectPacket returned
  f.inspector.Finish();

  ASSERT_EQ(f.log.Messages(),
            (std::vector<std::string>{kAlert4, kProcessPrefix +
                                                   "pid 777, exe \"/usr/bin/php8.2\", cwd "
                                                   "\"/home/mwuser1/public_html\", command \"php "
                                                   "mailer.php --to x\\x0ay\"\n"}));
  // The alert is the stamp, a space, then the message with its own line feeds.
  EXPECT_EQ(f.log.Records()[0].substr(19), std::string(" ") + kAlert4);
  EXPECT_TRUE(f.files.opens().empty());  // no table was read
  EXPECT_EQ(f.log.clock.Now(), start);   // no pause
  f.sink.SetInterval("10/m");            // another finding's interval is not taken
  ASSERT_EQ(f.sink.findings(), (std::vector<Finding>{Finding{
                                   .kind = FindingKind::kDirectSmtp,
                                   .time = FormatEximStamp(f.log.clock.WallNow()),
                                   .source = "1001",
                                   .sender = "mwuser1",
                                   .cwd = "/home/mwuser1/public_html",
                                   .authsender = "SourceIP:192.0.2.10:40512",
                                   .timeinterval = "per attempt",
                                   .remarks = "Direct SMTP abuse",
                                   .account = "mwuser1",
                                   .uid = 1001,
                               }}));
}

TEST(PacketInspectorTest, ProcessGoneOrUnreadable) {
  {
    InspectionFixture f;  // nobody holds the socket any more
    f.OwnDefaultConnection();
    f.inspector.inspectPacket(Frame(FrameLayout{}));
    f.inspector.Finish();
    ASSERT_EQ(f.log.Messages().size(), 2u);
    EXPECT_EQ(f.log.Messages()[1],
              kProcessPrefix + "gone (it exited or closed the socket before it could be named)\n");
    ASSERT_EQ(f.sink.size(), 1u);
    EXPECT_EQ(f.sink.findings()[0].cwd, "");
  }
  {
    InspectionFixture f;
    f.OwnDefaultConnection();
    f.processes.error = "open /proc: permission denied";
    f.inspector.inspectPacket(Frame(FrameLayout{}));
    f.inspector.Finish();
    ASSERT_EQ(f.log.Messages().size(), 2u);
    EXPECT_EQ(f.log.Messages()[1], kProcessPrefix + "not named (open /proc: permission denied)\n");
  }
}

// The second look comes 50 ms after the SYN, and only when the first found nothing.
TEST(PacketInspectorTest, SecondLookAfterThePauseOnlyWhenTheFirstFoundNothing) {
  {
    InspectionFixture f;
    // The socket shows up only after the first look (say, a frame captured before the
    // connection was hashed).
    std::atomic<int> calls{0};
    f.diag.on_find = [&] {
      if (calls++ == 1) f.diag.Set(ConnOf(FrameLayout{}), SocketOwner{1001, 4242});
    };
    const MonoTime start = f.log.clock.Now();
    f.inspector.inspectPacket(Frame(FrameLayout{}));
    f.inspector.Finish();
    EXPECT_EQ(f.diag.finds(), 2);
    EXPECT_GE(f.log.clock.Now() - start, kInspectionPause);
    EXPECT_EQ(f.Alerts(), std::vector<std::string>{kAlert4});
  }
  {
    InspectionFixture f;  // never found: two looks, nothing reported
    f.inspector.inspectPacket(Frame(FrameLayout{}));
    f.inspector.Finish();
    EXPECT_EQ(f.diag.finds(), 2);
    EXPECT_TRUE(f.log.Messages().empty());
    EXPECT_EQ(f.sink.size(), 0u);
  }
}

// When the kernel refuses socket diagnostics, the tables are read (off the capture
// thread), by the whole connection.
TEST(PacketInspectorTest, TablesWhenSocketDiagnosticsAreRefused) {
  InspectionFixture f;
  f.diag.Refuse();
  f.HoldByScript();
  f.files.Set("/proc/net/tcp", kHeading + Line("0A0200C0:9E40", "140200C0:0019", "1001"));
  f.inspector.inspectPacket(Frame(FrameLayout{}));
  f.inspector.Finish();
  EXPECT_EQ(f.Alerts(), std::vector<std::string>{kAlert4});
  ASSERT_EQ(f.sink.size(), 1u);
  EXPECT_EQ(f.sink.findings()[0].cwd, "/home/mwuser1/public_html");  // inode 4242 from the table
  ASSERT_FALSE(f.files.opens().empty());
  EXPECT_EQ(f.files.opens()[0].first, "/proc/net/tcp");
}

// Runs `frames` through a fresh inspector whose socket diagnostics know `owners`, and
// returns the log messages and sink calls.
struct Outcome {
  std::vector<std::string> messages;
  std::vector<Finding> calls;
};
Outcome Inspect(const std::vector<FrameLayout>& frames,
                const std::vector<std::pair<TcpConnection, SocketOwner>>& owners,
                const std::map<std::string, std::string>& names) {
  InspectionFixture f;
  f.users.names = names;
  for (const auto& [c, o] : owners) f.diag.Set(c, o);
  for (const FrameLayout& s : frames) f.inspector.inspectPacket(Frame(s));
  f.inspector.Finish();
  return Outcome{f.log.Messages(), f.sink.findings()};
}

TEST(PacketInspectorTest, OwnerDecidesTheReport) {
  const std::pair<TcpConnection, SocketOwner> owned{ConnOf(FrameLayout{}), {1001, 0}};
  FrameLayout v6;
  v6.ipv6 = true;
  v6.src6 = V6("2001:db8::10");
  v6.dst6 = V6("2001:db8::20");

  // Account without a user-database entry: "unknown" with the UID.
  Outcome unknown = Inspect({FrameLayout{}}, {owned}, {});
  ASSERT_EQ(unknown.calls.size(), 1u);
  EXPECT_EQ(unknown.calls[0].sender, "unknown");
  EXPECT_NE(unknown.messages[0].find("   User:   unknown (UID : 1001)\n"), std::string::npos);
  // Inode 0 (a socket no process holds): the process is gone.
  EXPECT_NE(unknown.messages[1].find(": gone ("), std::string::npos);

  // System accounts, whatever their UID: nothing.
  for (const char* name : {"root", "exim", "nobody"}) {
    Outcome o = Inspect({FrameLayout{}}, {owned}, {{"1001", name}});
    EXPECT_TRUE(o.messages.empty()) << name;
    EXPECT_TRUE(o.calls.empty()) << name;
  }

  // No socket with the connection: nothing, silently.
  Outcome none = Inspect({FrameLayout{}}, {}, {{"1001", "mwuser1"}});
  EXPECT_TRUE(none.messages.empty());
  EXPECT_TRUE(none.calls.empty());

  // IPv6: the address text directly followed by ":" and the port.
  Outcome six = Inspect({v6}, {{ConnOf(v6), {1002, 0}}}, {{"1002", "mwuser2"}});
  ASSERT_EQ(six.messages.size(), 2u);
  EXPECT_EQ(six.messages[0],
            "\n[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   mwuser2 (UID : 1002)\n   "
            "Source: 2001:db8::10:40512\n   Target: 2001:db8::20\n");
  ASSERT_EQ(six.calls.size(), 1u);
  EXPECT_EQ(six.calls[0].authsender, "SourceIP:2001:db8::10:40512");
  EXPECT_EQ(six.calls[0].source, "1002");
  EXPECT_EQ(six.calls[0].timeinterval, "per attempt");

  // Frames that fail the pure tests are never looked up.
  FrameLayout submission;
  submission.dst_port = 587;
  Outcome skipped = Inspect({submission}, {{ConnOf(submission), {1001, 0}}}, {});
  EXPECT_TRUE(skipped.calls.empty());
}

// One attempt, one finding: a retransmitted SYN, or the same SYN from a second capture
// thread, is a repeat; another source port is another attempt; the same attempt after 60 s
// of silence is a new one.
TEST(PacketInspectorTest, OneFindingPerAttempt) {
  // One worker takes the attempts in the order of their SYNs, as they would be spread
  // over real time; here the fake clock jumps while they still wait.
  InspectionFixture f(PacketInspector::Options{.workers = 1});
  f.OwnDefaultConnection();
  f.diag.Set(ConnOf(FromPort(40513)), SocketOwner{1001, 0});
  f.inspector.inspectPacket(Frame(FrameLayout{}));
  std::thread second_interface([&] { f.inspector.inspectPacket(Frame(FrameLayout{})); });
  second_interface.join();
  f.log.clock.Advance(1s);
  f.inspector.inspectPacket(Frame(FrameLayout{}));  // retransmission
  f.log.clock.Advance(50s);
  f.inspector.inspectPacket(Frame(FrameLayout{}));  // within 60 s of the previous SYN
  f.inspector.inspectPacket(Frame(FromPort(40513)));
  f.log.clock.Advance(61s);
  f.inspector.inspectPacket(Frame(FrameLayout{}));  // after 60 s of silence
  f.inspector.Finish();
  ASSERT_EQ(f.sink.size(), 3u);
  EXPECT_EQ(f.sink.findings()[0].authsender, "SourceIP:192.0.2.10:40512");
  EXPECT_EQ(f.sink.findings()[1].authsender, "SourceIP:192.0.2.10:40513");
  EXPECT_EQ(f.sink.findings()[2].authsender, "SourceIP:192.0.2.10:40512");
  EXPECT_EQ(f.Alerts().size(), 3u);
}

// After 20 findings within a minute, an account's further attempts in that minute are
// counted and written as one summary at the minute's end; the next minute starts afresh.
TEST(PacketInspectorTest, FloodIsCountedAfterTwentyFindingsAndSummarised) {
  InspectionFixture f;
  // The workers wait until every frame is queued, so no summary is being timed (on the
  // shared fake clock) while frames are still handed over.
  std::promise<void> all_queued;
  std::shared_future<void> go = all_queued.get_future().share();
  f.users.on_lookup = [go] { go.wait(); };
  const MonoTime start = f.log.clock.Now();
  std::vector<FrameLayout> frames;
  for (uint16_t i = 0; i < 30; ++i) {
    FrameLayout s = FromPort(static_cast<uint16_t>(41000 + i));
    s.dst4 = {192, 0, 2, static_cast<uint8_t>(20 + i % 3)};  // three destinations
    f.diag.Set(ConnOf(s), SocketOwner{1001, 0});
    frames.push_back(s);
  }
  for (const FrameLayout& s : frames) f.inspector.inspectPacket(Frame(s));
  f.inspector.inspectPacket(Frame(frames.back()));  // a repeat is not counted again
  // A second account is not held back by the first one's flood.
  FrameLayout other = FromPort(42000);
  f.diag.Set(ConnOf(other), SocketOwner{1002, 0});
  f.users.names["1002"] = "mwuser2";
  f.inspector.inspectPacket(Frame(other));
  all_queued.set_value();
  f.inspector.Finish();  // waits (on the fake clock) for the minute to end

  EXPECT_EQ(f.sink.size(), 21u);
  EXPECT_EQ(f.Alerts().size(), 21u);
  // The summary (on the fake clock, the timer may take it while a worker still counts
  // the last attempts; those then come in a second summary of the same minute).
  const std::string prefix =
      "[ZorizedEdu] Direct SMTP attempts counted, not stored: mwuser1 (UID : 1001) made ";
  uint64_t counted = 0;
  int summaries = 0;
  for (const std::string& m : f.log.Messages()) {
    if (m.rfind(prefix, 0) != 0) continue;
    ++summaries;
    counted += std::stoull(m.substr(prefix.size()));
    EXPECT_NE(m.find(" within a minute of its first finding, after 20 findings\n"),
              std::string::npos)
        << m;
  }
  EXPECT_GE(summaries, 1);
  EXPECT_EQ(counted, 10u);
  EXPECT_GE(f.log.clock.Now() - start, AttemptLedger::kFloodWindow);
}

// inspectPacket returns while lookups are stuck; when the queue is full, passing frames
// are dropped and counted in one record.
TEST(PacketInspectorTest, NeverWaitsForLookupsAndDropsWhenFull) {
  InspectionFixture f(PacketInspector::Options{.workers = 1, .queue_capacity = 2});
  f.diag.Refuse();  // the worker reads the tables, which the test holds
  f.files.Set("/proc/net/tcp", kHeading + Line("0A0200C0:9E40", "140200C0:0019", "1001"));
  f.files.Hold();
  f.inspector.inspectPacket(Frame(FrameLayout{}));
  ASSERT_TRUE(f.files.WaitHeldOpen());  // the one worker is stuck in its lookup
  for (uint16_t i = 0; i < 5; ++i) {
    f.inspector.inspectPacket(Frame(FromPort(static_cast<uint16_t>(40600 + i))));
  }  // 2 queued, 3 dropped
  f.files.Release();
  f.inspector.Finish();
  EXPECT_EQ(f.sink.size(), 1u);  // only 40512 is in the table
  std::vector<std::string> messages = f.log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "[ZorizedEdu] Inspection queue full: 3 SYN frames to port 25 dropped "
                       "without inspection\n"),
            1)
      << ::testing::PrintToString(messages);
}

// Several capture threads hand frames over at once; every attempt is reported once.
TEST(PacketInspectorTest, ConcurrentCaptureThreadsEachAttemptReportedOnce) {
  constexpr int kThreads = 4, kPerThread = 200;
  InspectionFixture f(PacketInspector::Options{.queue_capacity = kThreads * kPerThread});
  // Each attempt from an account of its own, so the per-account limit stays out of it.
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    f.diag.Set(ConnOf(FromPort(static_cast<uint16_t>(30000 + i))), SocketOwner{2000 + i, 0});
  }
  std::vector<std::thread> captures;
  for (int t = 0; t < kThreads; ++t) {
    captures.emplace_back([&, t] {
      FrameLayout other;
      other.dst_port = 443;
      const DecodedFrame https = Frame(other);
      for (int i = 0; i < kPerThread; ++i) {
        f.inspector.inspectPacket(
            Frame(FromPort(static_cast<uint16_t>(30000 + t * kPerThread + i))));
        f.inspector.inspectPacket(https);
      }
    });
  }
  for (std::thread& t : captures) t.join();
  f.inspector.Finish();
  EXPECT_EQ(f.sink.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(f.Alerts().size(), size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace mw::testing
