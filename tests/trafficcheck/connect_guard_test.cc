// Judging the connection hook's reports: records, rows, the ledger's bounds, start
// failures and policy updates, with a scripted hook, fake processes and users, the fake
// clock and a recording sink. The hook itself runs in the kernel in the e2e tests.
#include "trafficcheck/connect_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>

#include "support/capture_log.h"
#include "support/recording_sink.h"
#include "trafficcheck/address_text.h"
#include "trafficcheck/fake_net.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;

// Stands in for the kernel hook. The guard owns it, while the event queue and the list of applied
// policies belong to ScriptedHooks and are reached through pointers, so ScriptedHooks must outlive
// it.
class ScriptedHook final : public ConnectHook {
 public:
  std::deque<ConnectEvent>* pending = nullptr;
  std::vector<ConnectPolicy>* applied = nullptr;
  std::optional<std::string> apply_error;
  uint64_t lost = 0;
  Status Apply(const ConnectPolicy& policy) override {
    if (apply_error) return Error(*apply_error);
    applied->push_back(policy);
    return OkStatus();
  }
  Result<size_t> Poll(std::chrono::milliseconds,
                      const std::function<void(const ConnectEvent&)>& handle) override {
    size_t n = 0;
    // Hands over everything queued without waiting, whatever the time-out. An event is popped only
    // after `handle` returns, because the callback holds a reference to the front element.
    for (; !pending->empty(); ++n) {
      handle(pending->front());
      pending->pop_front();
    }
    return n;
  }
  // Reading the count resets it, so 7 lost reports are told once and the next poll gets 0.
  uint64_t TakeLost() override { return std::exchange(lost, 0); }
  Result<std::string> CgroupPath(uint64_t id) override {
    // Only the id that Event() puts in its reports resolves; another one, such as 78, fails as a
    // removed cgroup would.
    if (id != 77) return Error("open_by_handle_at: stale file handle");
    return std::string("/user.slice/user-1001.slice");
  }
};

class ScriptedHooks final : public ConnectHooks {
 public:
  std::optional<std::string> attach_error;
  std::deque<ConnectEvent> pending;
  std::vector<ConnectPolicy> applied;
  std::string attached_to;
  // Not owning: the hook handed out last, usable only while the guard keeps it.
  ScriptedHook* last = nullptr;
  Result<std::unique_ptr<ConnectHook>> Attach(const std::string& dir,
                                              const ConnectPolicy& policy) override {
    if (attach_error) return Error(*attach_error);
    attached_to = dir;
    // The attach policy is recorded too, so the first later Apply lands in `applied[1]`.
    applied.push_back(policy);
    auto hook = std::make_unique<ScriptedHook>();
    hook->pending = &pending;
    hook->applied = &applied;
    last = hook.get();
    return std::unique_ptr<ConnectHook>(std::move(hook));
  }
  Status Probe(const std::string&) override { return OkStatus(); }
};

std::array<uint8_t, 16> Addr(const char* text) {
  std::array<uint8_t, 16> a{};
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text, v4.data()) == 1) return MapIPv4(v4);
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// `pid` is the thread and `tgid` the process; they differ so that a mix-up shows in the expected
// records. The source address and port stay at their defaults, as for an unbound socket.
ConnectEvent Event(uint64_t cookie, ConnectVerdict verdict = ConnectVerdict::kPassed) {
  return ConnectEvent{.pid = 4243,
                      .tgid = 4242,
                      .uid = 1001,
                      .gid = 1001,
                      .cgroup_id = 77,
                      .cookie = cookie,
                      .dst = Addr("192.0.2.2"),
                      .dst_port = 25,
                      .comm = "nc",
                      .verdict = verdict};
}

struct GuardFixture {
  GuardFixture() {
    users.names = {{"1001", "mwuser1"}};
    // The command line holds NULs, so its length is given: 3 + 10 + 2 = 15 bytes; without it the
    // string would end after "nc". The literal is split because an octal escape takes up to three
    // digits: "\0" directly before "25" would become the single character \025.
    processes.SetPid(4242, ProcessInfo{.pid = 4242,
                                       .exe = "/usr/bin/nc.openbsd",
                                       .cwd = "/home/mwuser1/public_html",
                                       .cmdline = std::string("nc\0"
                                                              "192.0.2.2\0"
                                                              "25",
                                                              15)});
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so the test's own checks
  // still run afterwards.
  void Start(ConnectPolicy policy = ConnectPolicy{.ports = {25}}) {
    ASSERT_TRUE(guard.Start("/sys/fs/cgroup/test", policy).ok());
  }
  void Deliver(std::vector<ConnectEvent> events) {
    for (ConnectEvent& e : events) hooks.pending.push_back(std::move(e));
    guard.PollOnce(0ms);
  }

  CapturedLog log;
  RecordingSink sink;
  ScriptedHooks hooks;
  FakeUsers users;
  FakeProcesses processes;
  // Declared last because it is built from the members above: they exist before the guard is
  // constructed and are destroyed after it, the hook's queue included.
  ConnectGuard guard{log.logger, sink, log.clock, ConnectGuardPlatform{hooks, users, processes}};
};

TEST(ConnectGuardTest, StartSaysWhereAndWhatOrWhyNot) {
  GuardFixture ok;
  ok.Start(
      ConnectPolicy{.block = true, .dry_run = true, .ports = {25, 587}, .allowed_uids = {0, 101}});
  EXPECT_TRUE(ok.guard.attached());
  EXPECT_EQ(ok.hooks.attached_to, "/sys/fs/cgroup/test");
  EXPECT_EQ(ok.log.Messages(),
            std::vector<std::string>{
                "[ConnectGuard] Connection hook attached to /sys/fs/cgroup/test: mode block (dry "
                "run), ports 25, 587, allowed uids 0, 101, allowed gids none\n"});

  // A hook that cannot load: one record with the reason; block adds that nothing is
  // blocked, since the capture that runs instead only watches.
  for (bool block : {false, true}) {
    // A new fixture for each mode, so the log holds this attempt alone. The guard is called
    // directly, since the fixture's Start asserts success.
    GuardFixture f;
    f.hooks.attach_error = "load the BPF program: operation not permitted";
    EXPECT_FALSE(f.guard.Start("/sys/fs/cgroup", ConnectPolicy{.block = block}).ok());
    EXPECT_FALSE(f.guard.attached());
    EXPECT_EQ(f.log.Messages(),
              std::vector<std::string>{
                  "[ConnectGuard] The connection hook could not be loaded: load the BPF program: "
                  "operation not permitted; direct SMTP is found by packet capture instead" +
                  std::string(block ? ", and no connection is blocked" : "") + "\n"});
  }
}

// A report becomes the alert of a captured SYN, a process record with what the hook saw,
// and the direct-SMTP row; the verdict is in the record and the row's log column.
TEST(ConnectGuardTest, ReportBecomesAlertProcessRecordAndRow) {
  struct Case {
    ConnectVerdict verdict;
    bool ipv6;
    const char* src;  // "" when the socket was not bound
    uint16_t src_port;
    const char* source_line;
    const char* words;
  };
  // An unbound source prints as the zero address of its family with port 0. IPv6 addresses get no
  // brackets, so `::` and port 0 read `:::0`.
  const Case cases[] = {
      {ConnectVerdict::kPassed, false, "", 0, "0.0.0.0:0", "seen (detect mode: the call went on)"},
      {ConnectVerdict::kBlocked, false, "192.0.2.1", 40512, "192.0.2.1:40512",
       "blocked (the call failed with EPERM)"},
      {ConnectVerdict::kWouldBlock, true, "", 0, ":::0",
       "would be blocked (dry run: the call went on)"},
      {ConnectVerdict::kBlocked, true, "2001:db8::1", 40513, "2001:db8::1:40513",
       "blocked (the call failed with EPERM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words + std::string(" ") + c.source_line);
    GuardFixture f;
    f.Start();
    ConnectEvent e = Event(1, c.verdict);
    e.ipv6 = c.ipv6;
    if (c.ipv6) e.dst = Addr("2001:db8::2");
    if (*c.src != '\0') e.src = Addr(c.src);
    e.src_port = c.src_port;
    f.Deliver({e});
    const std::string dst = c.ipv6 ? "2001:db8::2" : "192.0.2.2";
    const std::vector<std::string> m = f.log.Messages();
    // The attach line from Start comes first, then the alert and the process record of the one
    // report.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[1],
              "\n[!!! ALERT !!!] Direct SMTP Abuse Detected!\n   User:   mwuser1 (UID : "
              "1001)\n   Source: " +
                  std::string(c.source_line) + "\n   Target: " + dst + "\n");
    EXPECT_EQ(m[2], "[ConnectGuard] Direct SMTP connect by mwuser1 (UID : 1001, GID : 1001) to " +
                        dst + ":25 " + c.words +
                        ": pid 4242, thread 4243, command \"nc\", cgroup "
                        "\"/user.slice/user-1001.slice\", exe \"/usr/bin/nc.openbsd\", cwd "
                        "\"/home/mwuser1/public_html\", arguments \"nc 192.0.2.2 25\"\n");
    ASSERT_EQ(f.sink.size(), 1u);
    const Finding row = f.sink.findings()[0];
    EXPECT_EQ(row.kind, FindingKind::kDirectSmtp);
    EXPECT_EQ(row.source, "1001");
    EXPECT_EQ(row.sender, "mwuser1");
    EXPECT_EQ(row.account, "mwuser1");
    EXPECT_EQ(row.uid, 1001);
    EXPECT_EQ(row.cwd, "/home/mwuser1/public_html");
    EXPECT_EQ(row.authsender, "SourceIP:" + std::string(c.source_line));
    EXPECT_EQ(row.timeinterval, "per attempt");
    EXPECT_EQ(row.remarks, "Direct SMTP abuse");
    EXPECT_EQ(row.transaction_log,
              "connect() to " + dst + ":25 by pid 4242 (\"nc\"): " + std::string(c.words));
  }
}

// What /proc no longer has, or hides, is said; the hook's own command name and the
// cgroup id stand; hostile texts are escaped.
TEST(ConnectGuardTest, ProcessGoneOrUnreadable) {
  // Covers two ways of knowing nothing: pid 4999 is not in the process table, so Describe fails
  // and the record explains why; pid 5000 is found with empty fields, so the record only says they
  // are not readable.
  GuardFixture f;
  f.Start();
  f.processes.SetPid(
      5000,
      ProcessInfo{.pid = 5000, .exe = "", .cwd = "", .cmdline = ""});  // exists, nothing readable
  ConnectEvent gone = Event(1);
  gone.tgid = 4999;
  gone.cgroup_id = 78;  // removed since
  gone.comm = "x\"\n";
  ConnectEvent hidden = Event(2);
  hidden.tgid = 5000;
  hidden.uid = 1002;  // no user entry
  f.Deliver({gone, hidden});
  const std::vector<std::string> m = f.log.Messages();
  // One attach line, then an alert and a process record for each report, so m[2] and m[4] are the
  // process records.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[2],
            "[ConnectGuard] Direct SMTP connect by mwuser1 (UID : 1001, GID : 1001) to "
            "192.0.2.2:25 seen (detect mode: the call went on): pid 4999, thread 4243, command "
            "\"x\\\"\\x0a\", cgroup id 78, exe and cwd not readable (the process has exited, or "
            "/proc hides it)\n");
  EXPECT_NE(m[3].find("   User:   unknown (UID : 1002)\n"), std::string::npos);
  // The newline right after "not readable" matters: it shows that the explanation given for a
  // vanished process is absent here.
  EXPECT_NE(m[4].find("cgroup \"/user.slice/user-1001.slice\", exe and cwd not readable\n"),
            std::string::npos)
      << m[4];
  ASSERT_EQ(f.sink.size(), 2u);
  EXPECT_EQ(f.sink.findings()[1].sender, "unknown");
  EXPECT_EQ(f.sink.findings()[1].cwd, "");
}

// Each connect call is an attempt of its own (its socket's cookie), so 25 quick calls of
// one account are 20 findings and, once the minute is over, one summary.
TEST(ConnectGuardTest, FloodBoundAndLostReports) {
  GuardFixture f;
  f.Start();
  std::vector<ConnectEvent> burst;
  for (uint64_t cookie = 1; cookie <= 25; ++cookie) burst.push_back(Event(cookie));
  burst.push_back(Event(3));  // the same socket again: a repeat
  f.hooks.last->lost = 7;
  f.Deliver(burst);
  EXPECT_EQ(f.sink.size(), 20u);
  std::vector<std::string> m = f.log.Messages();
  // The attach line, two records for each of the 20 findings and the lost-reports line make 42.
  // The five counted attempts and the repeat log nothing of their own.
  ASSERT_EQ(m.size(), 1u + 2 * 20 + 1);
  EXPECT_EQ(m.back(),
            "[ConnectGuard] Report queue full: 7 connect calls not reported (in block mode they "
            "failed all the same)\n");
  f.log.clock.Advance(61s);
  f.guard.PollOnce(0ms);
  m = f.log.Messages();
  EXPECT_EQ(m.back(),
            "[ZorizedEdu] Direct SMTP attempts counted, not stored: mwuser1 (UID : 1001) made 5 "
            "more attempts to 1 destination addresses within a minute of its first finding, "
            "after 20 findings\n");
}

TEST(ConnectGuardTest, ApplyRewritesTheMapsOrKeepsTheOldPolicy) {
  GuardFixture f;
  EXPECT_FALSE(f.guard.Apply(ConnectPolicy{}).ok());  // nothing attached
  f.Start();
  const ConnectPolicy next{.block = true, .ports = {25, 2525}, .allowed_gids = {27}};
  ASSERT_TRUE(f.guard.Apply(next).ok());
  // Attach recorded the first policy and Apply the second; the call made before Start recorded
  // nothing.
  ASSERT_EQ(f.hooks.applied.size(), 2u);
  EXPECT_EQ(f.hooks.applied[1], next);
  EXPECT_EQ(f.log.Messages().back(),
            "[ConnectGuard] Connection hook now: mode block, ports 25, 2525, allowed uids none, "
            "allowed gids 27\n");
  // Makes the next Apply fail inside the hook; the guard must pass the reason on in its log line.
  f.hooks.last->apply_error = "update the ports map: no space left on device";
  EXPECT_FALSE(f.guard.Apply(ConnectPolicy{}).ok());
  EXPECT_EQ(f.log.Messages().back(),
            "[ConnectGuard] The new settings could not be written into the hook (update the "
            "ports map: no space left on device); the previous ones stay\n");
}

}  // namespace
}  // namespace mw::testing
