// The service's side: under its unit, a hold and an alert mail go through the helper's
// socket and come out as if Exim had run here; everything else runs directly.
#include "eximhelper/helper_runner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "actions/exim_queue.h"
#include "actions/sender_hold.h"
#include "eximhelper/helper_server.h"
#include "platform/unix_socket.h"
#include "support/fake_exim.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

using namespace std::chrono_literals;

const char kExim[] = "/bin/true";  // executable, so the helper finds it; the fake plays it

// A stand-in for systemd's accepting socket and the helper it starts: each connection
// gets one AnswerHelperRequest over `exim` (or `reply`'s bytes, when set).
class FakeHelper {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns; the connection waits in the backlog until Serve accepts it.
  FakeHelper(const std::string& path, testing::FakeEximRunner& exim) : exim_(exim) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: shutdown makes the blocked accept fail, which ends Serve; join waits for
  // that; only then is the descriptor closed, so the thread cannot use a number that has been
  // given to another file. The socket file itself is left in place, which the last part of
  // ABrokenHelperIsAnErrorNamingIt relies on.
  ~FakeHelper() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int connections() const { return connections_.load(); }
  std::string reply;  // set before the first connection

 private:
  void Serve() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Counted before the answer goes out, so a test that has its answer already sees the
      // connection in connections().
      ++connections_;
      // Unless reply is set, a failed read is passed on as an empty request, which gets a refusal
      // ("not JSON") rather than no answer.
      Result<std::string> line = ReadRequestLine(c, kMaxHelperRequestBytes, 5s);
      const std::string answer =
          !reply.empty()
              ? reply
              : AnswerHelperRequest(line.ok() ? line.value() : "", exim_,
                                    {.eximCandidates = {kExim}, .sendmail = "/usr/sbin/sendmail"});
      (void)SendAll(c, answer, 5s);
      ::close(c);
    }
  }
  // Used from the server thread, so the fake has to outlive this object. The tests declare
  // HelperSetup first, which destroys it last.
  testing::FakeEximRunner& exim_;
  int fd_ = -1;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Two separate fakes let a test tell by their recorded runs which side ran a command. dir comes
// before socket because socket's initializer uses it.
struct HelperSetup {
  testing::TempDir dir{"mw-helper"};
  std::string socket = dir / "exim.sock";
  testing::FakeEximRunner direct{kExim};  // what the service would run itself
  testing::FakeEximRunner behind{kExim};  // what the helper runs
  // Puts three messages of bob and one of carol in the queue, so a hold on bob must pick 3 of 4.
  void AddFlood(testing::FakeEximRunner& exim) {
    for (int i = 0; i < 3; ++i) {
      // The variable's value is 8 bytes long: 0xE9, a line feed and "-local". Read by lines
      // instead of by that length, its tail would pass for an option of the message.
      exim.Add({.id = "1xdJ64-0006v1-0" + std::to_string(i),
                .login = "bob",
                .uid = 1001,
                .sender = "bob@example.com",
                .local = true,
                // Exim 4.96 writes ACL variables first; a value with a line feed and
                // bytes that are no UTF-8 must reach the parser unchanged.
                .aclVariables = "-aclm _subject 8\n\xE9\n-local\n"});
    }
    exim.Add({.id = "1xdJ64-0006v1-0z",
              .login = "carol",
              .uid = 1002,
              .sender = "c@example.com",
              .local = true});
  }
};

ActionSubject Bob() {
  return ActionSubject{.kind = FindingKind::kLocalScript,
                       .who = "/home/bob/public_html",
                       .account = "bob",
                       .uid = 1001};
}

// Carol's message is listed on purpose: being a candidate is not enough, and a hold on bob must
// leave it alone after reading its header.
const std::vector<std::string> kCandidates = {"1xdJ64-0006v1-00", "1xdJ64-0006v1-01",
                                              "1xdJ64-0006v1-02", "1xdJ64-0006v1-0z"};

TEST(EximHelperRunnerTest, AHoldGoesThroughTheHelperWhenItListens) {
  HelperSetup s;
  s.AddFlood(s.behind);
  FakeHelper helper(s.socket, s.behind);
  EximHelperRunner runner(s.direct, /*via_helper=*/true, {kExim}, "/usr/sbin/sendmail", s.socket);
  EXPECT_TRUE(runner.ThroughHelper());
  EximQueue queue(runner, kExim);
  Result<HoldReport> held = HoldCountedMessages(queue, Bob(), kCandidates, /*dry_run=*/false);
  ASSERT_TRUE(held.ok()) << held.error().text();
  EXPECT_EQ(held.value().queued, 4u);
  EXPECT_EQ(held.value().selected, 3u);
  EXPECT_EQ(held.value().frozen, 3u);
  EXPECT_EQ(s.behind.FrozenIds(),
            (std::vector<std::string>{"1xdJ64-0006v1-00", "1xdJ64-0006v1-01", "1xdJ64-0006v1-02"}));
  EXPECT_TRUE(s.direct.Runs().empty());
  EXPECT_EQ(helper.connections(), 5);  // four headers, one freeze
}

TEST(EximHelperRunnerTest, MailGoesToTheHelperAndOtherProgramsRunHere) {
  HelperSetup s;
  FakeHelper helper(s.socket, s.behind);
  EximHelperRunner runner(s.direct, true, {kExim}, "/usr/sbin/sendmail", s.socket);
  // A control byte and 0xFF, which is no UTF-8, show that the mail survives the trip through JSON.
  const std::string mail = "To: a@example.com\nSubject: x\n\n\x01\xFF body\n";
  Result<ChildOutcome> sent =
      runner.Run({.argv = {"/usr/sbin/sendmail", "-t", "-i"}, .input = mail});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_TRUE(sent.value().succeeded());
  ASSERT_EQ(s.behind.Runs().size(), 1u);
  EXPECT_EQ(s.behind.Runs()[0].input, mail);

  // The administrator's command, even with Exim-like arguments, runs in the service.
  Result<ChildOutcome> command =
      runner.Run({.argv = {"/usr/local/bin/suspend", "-Mf", "1xdJ64-0006v1-00"}, .input = "{}"});
  ASSERT_TRUE(command.ok());
  ASSERT_EQ(s.direct.Runs().size(), 1u);
  EXPECT_EQ(s.direct.Runs()[0].argv[0], "/usr/local/bin/suspend");
  EXPECT_EQ(helper.connections(), 1);
}

TEST(EximHelperRunnerTest, OutsideTheUnitOrWithoutTheSocketEximRunsHere) {
  HelperSetup s;
  s.AddFlood(s.direct);
  {
    EximHelperRunner no_socket(s.direct, true, {kExim}, "/usr/sbin/sendmail", s.socket);
    EXPECT_FALSE(no_socket.ThroughHelper());
    EximQueue queue(no_socket, kExim);
    // A dry run, so the messages stay unfrozen and the 3 frozen ones counted below come from the
    // second hold alone.
    ASSERT_TRUE(HoldCountedMessages(queue, Bob(), kCandidates, true).ok());
  }
  // Now a helper does listen, and connections() staying 0 shows that a false via_helper is enough
  // to keep the service off the socket.
  FakeHelper helper(s.socket, s.behind);
  EximHelperRunner not_under_unit(s.direct, false, {kExim}, "/usr/sbin/sendmail", s.socket);
  EXPECT_FALSE(not_under_unit.ThroughHelper());
  EximQueue queue(not_under_unit, kExim);
  ASSERT_TRUE(HoldCountedMessages(queue, Bob(), kCandidates, false).ok());
  EXPECT_EQ(s.direct.FrozenIds().size(), 3u);
  EXPECT_EQ(helper.connections(), 0);
}

TEST(EximHelperRunnerTest, ABrokenHelperIsAnErrorNamingIt) {
  const struct {
    std::string reply;
    std::string error;
  } cases[] = {
      {"not json\n", "Exim helper SOCKET: the Exim helper's answer: not JSON"},
      {R"({"error":"\"ids\" must hold 1 to 100 IDs"})"
       "\n",
       "Exim helper SOCKET: the Exim helper refused: \"ids\" must hold 1 to 100 IDs"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, since the socket file left by the previous FakeHelper would
    // make bind fail.
    HelperSetup s;
    FakeHelper helper(s.socket, s.behind);
    helper.reply = c.reply;
    EximHelperRunner runner(s.direct, true, {kExim}, "/usr/sbin/sendmail", s.socket);
    Result<ChildOutcome> r = runner.Run({.argv = {kExim, "-bpr"}});
    ASSERT_FALSE(r.ok());
    std::string want = c.error;
    want.replace(want.find("SOCKET"), 6, s.socket);
    EXPECT_EQ(r.error().text(), want);
  }
  // A socket file nobody listens on.
  HelperSetup s;
  { FakeHelper gone(s.socket, s.behind); }
  // ~FakeHelper closed the socket but left its file, so connecting is refused. Run reports that as
  // an error naming the socket; it does not quietly fall back to s.direct.
  EximHelperRunner runner(s.direct, true, {kExim}, "/usr/sbin/sendmail", s.socket);
  Result<ChildOutcome> r = runner.Run({.argv = {kExim, "-bpr"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "Exim helper " + s.socket + ": connect " + s.socket + ": connection refused");
}

TEST(EximHelperRunnerTest, TheHelperReadsOneBoundedLine) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_TRUE(SendAll(pair[0], "{\"verb\":\"list\"}\nrest", 1s).ok());
  Result<std::string> line = ReadRequestLine(pair[1], 100, 1s);
  ASSERT_TRUE(line.ok());
  // The line feed is kept and "rest" is not returned, although both were sent at once.
  EXPECT_EQ(line.value(), "{\"verb\":\"list\"}\n");
  // 101 bytes with no line feed exceed the limit of 100, whether or not "rest" is still unread in
  // the socket.
  ASSERT_TRUE(SendAll(pair[0], std::string(101, 'x'), 1s).ok());
  Result<std::string> over = ReadRequestLine(pair[1], 100, 1s);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "over 100 bytes");
  // Who asks: the helper refuses any account but root.
  Result<std::optional<uint32_t>> peer = PeerUid(pair[1]);
  ASSERT_TRUE(peer.ok()) << peer.error().text();
  // This process made both ends, so the peer is its own user.
  EXPECT_EQ(peer.value(), std::optional<uint32_t>(::getuid()));
  ::close(pair[0]);
  ::close(pair[1]);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // A pipe has no peer account; that is an empty value and not an error.
  Result<std::optional<uint32_t>> no_socket = PeerUid(pipe_ends[0]);
  ASSERT_TRUE(no_socket.ok());
  EXPECT_EQ(no_socket.value(), std::nullopt);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace mw
