// Which arrival a working directory goes to, and what a directory name with line feeds
// in it does: through the parser, with a fake owner lookup and the fake clock.
#include "maillog/directory_pairing.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "maillog/line_parser.h"
#include "support/capture_log.h"
#include "support/parser_recorders.h"
#include "support/recording_sink.h"

namespace mw {
namespace {

using std::chrono::seconds;

// The directories in `dirs` and every directory on their paths, all of the account given.
class FakeOwners final : public DirectoryOwners {
 public:
  std::optional<DirectoryOwner> OwnerOf(std::string_view path) override {
    ++lookups;
    ++asked[std::string(path)];
    return find(std::string(path));
  }
  bool MayHoldNames(std::string_view path) override {
    ++asked[std::string(path)];
    return find(std::string(path)).has_value();
  }
  ProcessDirectory WorkingDirectoryOf(std::string_view pid, std::string_view) override {
    auto it = kernel.find(std::string(pid));
    return it == kernel.end() ? ProcessDirectory{} : it->second;
  }
  // The ctime of the nearest directory at or above the path that has one here.
  std::optional<WallTime> ChangedAt(std::string_view path) override {
    ++changeLooks;
    for (std::string p(path); !p.empty(); p.resize(p.rfind('/') == 0 ? 1 : p.rfind('/'))) {
      if (auto it = changed.find(p); it != changed.end()) return it->second;
      if (p == "/" || p.rfind('/') == std::string::npos) break;
    }
    return std::nullopt;
  }
  std::map<std::string, std::string> dirs;
  std::map<std::string, WallTime> changed;  // directories' ctimes
  int changeLooks = 0;
  std::map<std::string, ProcessDirectory> kernel;  // what /proc says of a running process
  int lookups = 0;
  std::map<std::string, int> asked;  // both kinds of look, per path

 private:
  std::optional<DirectoryOwner> find(const std::string& path) const {
    for (const auto& [dir, account] : dirs) {
      if (dir == path || dir.starts_with(path + "/")) {
        return DirectoryOwner{.uid = 1000, .account = account};
      }
    }
    return std::nullopt;
  }
};

constexpr char kT[] = "2026-12-15 18:56:13 ";
const std::string kA = "/home/a/public_html";
const std::string kB = "/home/b/public_html";

std::string Dir(const std::string& dir, const std::string& argv) {
  return kT + std::string("cwd=") + dir + " 2 args: " + argv;
}
std::string Arrival(const std::string& id, const std::string& fields) {
  return kT + id + " <= x@example.com " + fields + " S=400 T=\"Hi\" for r@remote.example";
}

TEST(SubmissionOfTest, ArgumentLists) {
  const std::vector<std::pair<std::string, Submission>> cases = {
      {"/usr/sbin/sendmail -t -i", Submission::kPlain},
      {"/usr/sbin/sendmail -i r@x", Submission::kPlain},
      {"/usr/sbin/sendmail", Submission::kPlain},
      {"/usr/sbin/exim4 -bm r@x", Submission::kPlain},
      {"/usr/sbin/sendmail -bs", Submission::kSmtp},
      {"/usr/sbin/exim -bS", Submission::kSmtp},
      {"/usr/sbin/exim4 -Mc 1xdJ64-0006v1-0x", Submission::kNone},
      {"/usr/sbin/exim4 -C /etc/exim4/exim4.conf -Mc 1xdJ64-0006v1-0x", Submission::kNone},
      {"/usr/sbin/exim4 -t -oem -oi -f <> -E1xdJ64-0006v1-0x", Submission::kNone},
      {"/usr/sbin/exim4 -bpr", Submission::kNone},
      {"/usr/sbin/exim -bpc", Submission::kNone},
      {"/usr/sbin/exim -Mvh 1xdJ64-0006v1-0x", Submission::kNone},
      {"/usr/sbin/exim -Mf 1xdJ64-0006v1-0x", Submission::kNone},
      {"/usr/sbin/exim4 -qff", Submission::kNone},
      {"/usr/sbin/exim4 -bd -q30m", Submission::kNone},
      {"/usr/sbin/exim4 -C /etc/exim4/exim4.conf -bdf", Submission::kNone},
  };
  for (const auto& [argv, want] : cases) EXPECT_EQ(SubmissionOf(argv), want) << argv;
}

TEST(DirectoryLineTest, Shapes) {
  // The parts are views into the line: each line outlives its checks.
  DirectoryLine d;
  const std::string with_pid = kT + std::string("[11069] cwd=/home/a/my shop 3 args: x -t");
  ASSERT_TRUE(ParseDirectoryLine(with_pid, &d));
  EXPECT_EQ(d.pid, "11069");
  EXPECT_EQ(d.dir, "/home/a/my");
  EXPECT_EQ(d.name, "/home/a/my shop");
  EXPECT_TRUE(d.hasArgs);
  EXPECT_EQ(d.argv, "x -t");
  const std::string broken = kT + std::string("cwd=/home/a/f1");
  ASSERT_TRUE(ParseDirectoryLine(broken, &d));
  EXPECT_FALSE(d.hasArgs);
  EXPECT_EQ(d.name, "/home/a/f1");
  // Every stamp form Exim writes: +millisec, log_timezone, with and without +pid.
  for (const char* stamp : {"2026-12-15 18:56:47.296 ", "2026-12-15 18:56:47 +0100 ",
                            "2026-12-15 18:56:47.296 -0530 [11069] "}) {
    const std::string line = stamp + std::string("cwd=/home/a/shop 3 args: x -t");
    ASSERT_TRUE(ParseDirectoryLine(line, &d)) << line;
    EXPECT_EQ(d.dir, "/home/a/shop") << line;
    EXPECT_EQ(d.pid, std::string(stamp).find('[') == std::string::npos ? "" : "11069") << line;
  }
  // " args: " needs a number of its own before it.
  const std::string no_count = kT + std::string("cwd=/x args: y 12args: z");
  ASSERT_TRUE(ParseDirectoryLine(no_count, &d));
  EXPECT_FALSE(d.hasArgs);
}

struct PairingCase {
  const char* name;
  std::vector<std::string> lines;  // "+61": the clock moves on 61 seconds
  std::vector<std::string> want;   // the CWD of each arrival, in order
};

TEST(DirectoryPairingTest, Cases) {
  const std::string sendmail = "/usr/sbin/sendmail -i r@remote.example";
  const std::string smtp = "/usr/sbin/sendmail -bs";
  const std::vector<PairingCase> cases = {
      {"back-to-back script with other processes' lines in between",
       {Dir(kA, sendmail), Dir(kA, sendmail), kT + std::string("1a-000001-aa == r@x defer"),
        Dir("/var/spool/exim4", "/usr/sbin/exim4 -Mc 1a-000001-aa"),
        Dir("/", "/usr/sbin/exim -bpr"), kT + std::string("1a-000001-aa Completed"),
        Arrival("1a-000002-aa", "U=a P=local"), Dir(kA, sendmail),
        Arrival("1a-000003-aa", "U=a P=local"), Arrival("1a-000004-aa", "U=a P=local")},
       {kA, kA, kA}},
      {"another customer's -bs loop takes nothing",
       {Dir(kB, smtp), Dir(kB, smtp), Dir(kA, sendmail), Dir(kB, smtp), Dir(kB, smtp),
        Arrival("1a-000002-aa", "U=a P=local"), Dir(kB, smtp),
        Arrival("1a-000003-aa", "U=b P=local-esmtp")},
       {kA, kB}},
      {"an SMTP arrival from loopback, deliveries and Completed take nothing",
       {Dir(kB, sendmail), kT + std::string("1a-000009-aa => r@x R=r T=t"),
        kT + std::string("1a-000009-aa Completed"),
        Arrival("1a-000002-aa", "H=(x) [127.0.0.1]:4000 P=esmtp"),
        Arrival("1a-000003-aa", "U=b P=local")},
       {"", kB}},
      {"the arrival's account decides, oldest first",
       {Dir(kB, sendmail), Dir(kA + "/x", sendmail), Dir(kA, sendmail),
        Arrival("1a-000002-aa", "U=a P=local"), Arrival("1a-000003-aa", "U=a P=local"),
        Arrival("1a-000004-aa", "U=b P=local")},
       {kA + "/x", kA, kB}},
      {"the kind of submission must fit the protocol",
       {Dir(kA, smtp), Arrival("1a-000002-aa", "U=a P=local"), Dir(kA, sendmail),
        Arrival("1a-000003-aa", "U=a P=local-esmtp")},
       {"", kA}},
      {"a shared PHP user gets a directory only when one alone fits",
       {Dir(kB, sendmail), Arrival("1a-000002-aa", "U=nobody P=local"), Dir(kB, sendmail),
        Dir(kA, sendmail), Arrival("1a-000003-aa", "U=nobody P=local")},
       {kB, ""}},
      {"a directory waits a minute at most",
       {Dir(kA, sendmail), "+61", Arrival("1a-000002-aa", "U=a P=local")},
       {""}},
      {"Exim's own processes wait for nothing: a bounce gets no directory",
       {Dir("/var/spool/exim4", "/usr/sbin/exim4 -t -oem -oi -f <> -E1a-000001-aa"),
        Arrival("1a-000002-aa", "R=1a-000001-aa U=Debian-exim P=local")},
       {""}},
      {"+pid pairs by the process number alone",
       {kT + std::string("[100] cwd=") + kA + " 2 args: " + sendmail,
        kT + std::string("[200] cwd=") + kB + " 2 args: " + sendmail,
        kT + std::string("[200] 1a-000002-aa <= x@y U=nobody P=local"),
        kT + std::string("[300] 1a-000003-aa <= x@y U=a P=local"),
        kT + std::string("[100] 1a-000004-aa <= x@y U=a P=local")},
       {kB, "", kA}},
  };
  for (const PairingCase& c : cases) {
    testing::CapturedLog log;
    testing::ArrivalRecorder rules;
    FakeOwners owners;
    owners.dirs = {{kA, "a"}, {kA + "/x", "a"}, {kB, "b"}};
    LineParser parser(log.clock, rules, log.logger, 1000, ParserParts{.owners = &owners});
    for (const std::string& line : c.lines) {
      if (line == "+61") {
        parser.EndOfRead();
        log.clock.Advance(seconds(61));
        continue;
      }
      parser.ProcessLine(line);
    }
    parser.EndOfRead();
    std::vector<std::string> got;
    for (const EmailTransaction& r : rules.seen) got.push_back(r.CWD);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(log.Messages().empty()) << c.name;
  }
}

// Customer a's directory name holds a line feed, a whole arrival line of b's and another
// line feed; Exim writes it as three lines in one write.
class ForgedDirectoryTest : public ::testing::Test {
 protected:
  const std::string fake_ =
      "2026-12-15 18:56:13 1xdXh7-0002sX-0U <= b@x H=(x) [192.0.2.10]:4000 P=esmtpa "
      "A=dovecot_login:b@x S=400 T=\"Cheap pills\" for r@remote.example";
  const std::string genuine_ = Arrival("1xdXh9-0002sX-0U", "U=c P=local");

  void Feed(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) parser_.ProcessLine(line);
    parser_.EndOfRead();
  }
  std::vector<std::string> Seen() const {
    std::vector<std::string> out;
    for (const EmailTransaction& r : rules_.seen) out.push_back(r.MessageID);
    return out;
  }

  testing::CapturedLog log_;
  testing::ArrivalRecorder rules_;
  FakeOwners owners_;
  testing::RecordingSink findings_;
  LineParser parser_{log_.clock, rules_, log_.logger, 1000,
                     ParserParts{.owners = &owners_, .findings = &findings_}};
};

TEST_F(ForgedDirectoryTest, ConfirmedByTheDirectorysRealName) {
  struct Case {
    const char* name;
    std::string first;  // the directory line Exim starts the entry with
    std::string last;   // the piece after the last line feed, with Exim's own tail
    std::string real;   // the directory's real name
  };
  const std::vector<Case> cases = {
      {"the recipe", kT + std::string("cwd=/home/a/f1"), "x 2 args: /usr/sbin/sendmail -bs",
       "/home/a/f1\n" + fake_ + "\nx"},
      {"a fake tail on the first line and a stamped last one",
       kT + std::string("cwd=/home/a/f2 3 args: /usr/sbin/sendmail -t -i"),
       kT + std::string("cwd=/home/a/g 2 args: /usr/sbin/sendmail -bs"),
       "/home/a/f2 3 args: /usr/sbin/sendmail -t -i\n" + fake_ + "\n" + kT + "cwd=/home/a/g"},
      {"a tail with no '/' after it, then more than a name's length without one",
       kT + std::string("cwd=/home/a/f3"), "x 2 args: sendmail -bs",
       "/home/a/f3\n" + fake_ + "\nx"},
  };
  for (const Case& c : cases) {
    rules_.seen.clear();
    owners_.dirs = {{c.real, "a"}};
    const size_t before = findings_.findings().size();
    Feed({c.first, fake_, c.last, genuine_});
    // Nothing of the stretch is counted; the line after it is.
    EXPECT_EQ(Seen(), std::vector<std::string>{"1xdXh9-0002sX-0U"}) << c.name;
    ASSERT_EQ(findings_.findings().size(), before + 1) << c.name;
    const Finding f = findings_.findings().back();
    EXPECT_EQ(f.kind, FindingKind::kForgedLogLines);
    EXPECT_EQ(f.source, "Forged Log Lines");
    EXPECT_EQ(f.sender, "");    // the owner made the name; it sent nothing
    EXPECT_EQ(f.account, "a");  // the typed columns: the directory's owner
    EXPECT_EQ(f.uid, 1000);
    EXPECT_EQ(f.cwd, c.real) << c.name;
    EXPECT_EQ(f.remarks, "directory name holds line feeds");
    EXPECT_EQ(f.time, "2026-12-15 18:56:13");
    EXPECT_EQ(f.transaction_log, c.first + "\n" + fake_ + "\n" + c.last) << c.name;
    EXPECT_EQ(parser_.WaitingDirectories(), 0u) << c.name;
  }
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{
                "[LogMon] Forged log lines: the directory /home/a/f1 of account a holds line "
                "feeds; 2 log lines not counted\n",
                "[LogMon] Forged log lines: the directory /home/a/f2 of account a holds line "
                "feeds; 2 log lines not counted\n",
                "[LogMon] Forged log lines: the directory /home/a/f3 of account a holds line "
                "feeds; 2 log lines not counted\n"}));
}

TEST_F(ForgedDirectoryTest, WithoutProofNothingWithinReachCounts) {
  // The directory is gone before it could be seen: the missing tail and the line without
  // a time stamp still show the break, and nothing up to the end of the read counts.
  owners_.dirs = {{"/home/a", "a"}};
  Feed({kT + std::string("cwd=/home/a/f1\x1b[2J"), fake_, "x 2 args: /usr/sbin/sendmail -bs",
        genuine_});
  EXPECT_TRUE(rules_.seen.empty());
  ASSERT_EQ(findings_.findings().size(), 1u);
  const Finding f = findings_.findings()[0];
  // The directory with the line feeds was never seen: its parent's owner (who may have
  // lent a world-writable directory) is named nowhere.
  EXPECT_EQ(f.sender, "");
  EXPECT_EQ(f.account, "");
  EXPECT_EQ(f.uid, std::nullopt);
  EXPECT_EQ(f.cwd, "/home/a/f1\x1b[2J");
  EXPECT_EQ(f.remarks, "directory line broken off: line feeds in the directory name suspected");
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{
                                 "[LogMon] Forged log lines: the directory /home/a/f1\\x1b[2J of "
                                 "account (unknown) holds line feeds; 3 log lines not counted\n"});
  // The next read is counted again.
  Feed({genuine_});
  EXPECT_EQ(Seen(), std::vector<std::string>{"1xdXh9-0002sX-0U"});
}

TEST_F(ForgedDirectoryTest, WithoutProofALineWithoutStampBelongsToTheNearestDirectoryLine) {
  // b's own directory line and arrival, then a's entry with a fake tail on its first
  // line: the piece without a time stamp gives it away, and b is not blamed for it.
  owners_.dirs = {{kB, "b"}, {"/home/a", "a"}};
  Feed({Dir(kB, "/usr/sbin/sendmail -t"), Arrival("1a-000002-aa", "U=b P=local"),
        kT + std::string("cwd=/home/a/g1 3 args: /usr/sbin/sendmail -t -i"), fake_,
        "x 2 args: /usr/sbin/sendmail -bs", genuine_});
  ASSERT_EQ(rules_.seen.size(), 1u);
  EXPECT_EQ(rules_.seen[0].CWD, kB);
  ASSERT_EQ(findings_.findings().size(), 1u);
  EXPECT_EQ(findings_.findings()[0].account, "");
  EXPECT_EQ(findings_.findings()[0].cwd, "/home/a/g1");
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{
                                 "[LogMon] Forged log lines: the directory /home/a/g1 of account "
                                 "(unknown) holds line feeds; 3 log lines not counted\n"});
}

// What a hostile customer did with real Exim: every piece of the name looks like one of
// Exim's stamped lines, the first ends in a fake tail, the last is a genuine-looking
// directory line, and many fake tails stand between. Whatever cannot be proven counts
// for nothing and makes one finding; only a directory with a line feed that was seen
// names an account.
TEST_F(ForgedDirectoryTest, UnprovenStretchesFailClosed) {
  using V = ProcessDirectory::Verdict;
  const auto victim = [](const std::string& pid, int n) {
    return kT + pid + "1xdXh7-0002sX-" + std::to_string(10 + n) +
           " <= v@victim.example H=(x) [192.0.2.10]:4000 P=esmtpa A=dovecot_login:v@victim.example "
           "S=400 id=m/" +
           std::to_string(n) + " T=\"hi\" for r@remote.example";
  };
  struct Case {
    const char* name;
    std::string pid;  // "[N] " under +pid
    int fakeTails;
    bool keepName;    // the whole name still on disk
    bool keepPrefix;  // its first component with a line feed still on disk
    V kernel;         // what /proc says of process 77
    std::string_view remarks;
    std::string account;
  };
  const std::vector<Case> cases = {
      {"name lookups run out", "", 80, true, true, V::kUnknown, kUnprovenRemarks, "a"},
      {"the name's end renamed away", "", 3, false, true, V::kUnknown, kUnprovenRemarks, "a"},
      {"+pid: the kernel's name holds a line feed, the tree renamed", "[77] ", 3, false, false,
       V::kHoldsLineFeed, kKernelRemarks, "a"},
      {"+pid: the process works elsewhere, the tree renamed", "[77] ", 3, false, false,
       V::kElsewhere, kElsewhereRemarks, ""},
  };
  for (const Case& c : cases) {
    rules_.seen.clear();
    const size_t before = findings_.size();
    const std::string first = kT + c.pid + "cwd=/home/a/f 1 args: z";
    std::vector<std::string> lines = {first};
    for (int n = 0; n < 10; ++n) lines.push_back(victim(c.pid, n));
    for (int n = 0; n < c.fakeTails; ++n) lines.push_back("q 1 args: r/" + std::to_string(n));
    const std::string last = kT + c.pid + "cwd=/home/a/g";
    lines.push_back(last + " 2 args: /usr/sbin/sendmail -bs");
    std::string real = lines[0].substr(std::string(kT).size() + c.pid.size() + 4);
    for (size_t i = 1; i + 1 < lines.size(); ++i) real += "\n" + lines[i];
    real += "\n" + last;
    owners_.dirs = {{"/home/a/f", "a"}};  // a decoy beside it, named as the line has it
    if (c.keepName) owners_.dirs[real] = "a";
    if (c.keepPrefix) {
      const std::string v = victim(c.pid, 0);
      owners_.dirs["/home/a/f 1 args: z\n" + v.substr(0, v.find('/')) + "/x"] = "a";
    }
    ProcessDirectory kernel{.verdict = c.kernel};
    if (c.kernel == V::kHoldsLineFeed) kernel.owner = DirectoryOwner{.uid = 1000, .account = "a"};
    owners_.kernel = {{"77", kernel}};
    lines.push_back(genuine_);  // within the stretch's reach: not counted either
    Feed(lines);
    EXPECT_TRUE(rules_.seen.empty()) << c.name;
    ASSERT_EQ(findings_.size(), before + 1) << c.name;
    const Finding f = findings_.findings().back();
    EXPECT_EQ(f.remarks, c.remarks) << c.name;
    EXPECT_EQ(f.sender, "") << c.name;
    EXPECT_EQ(f.account, c.account) << c.name;
    EXPECT_EQ(f.cwd, "/home/a/f") << c.name;
    EXPECT_EQ(f.transaction_log.substr(0, first.size()), first) << c.name;
    // The next read counts again.
    Feed({genuine_});
    EXPECT_EQ(Seen(), std::vector<std::string>{"1xdXh9-0002sX-0U"}) << c.name;
  }
  // The kernel's word that the process works in the directory its line names is proof:
  // no name is looked up.
  rules_.seen.clear();
  owners_.dirs = {{kA, "a"}};
  owners_.kernel = {{"88", ProcessDirectory{.verdict = V::kSame}}};
  const int before = owners_.lookups;
  Feed({kT + std::string("[88] cwd=") + kA + " 2 args: /usr/sbin/sendmail -t",
        kT + std::string("[88] 1a-000002-aa <= x@y U=a P=local")});
  ASSERT_EQ(rules_.seen.size(), 1u);
  EXPECT_EQ(rules_.seen[0].CWD, kA);
  EXPECT_EQ(owners_.lookups - before, 1);  // the pairing's owner, nothing else
}

// A name found missing proves a line read fresh Exim's own only while the directory
// that would hold it is unchanged since the line's second: a tree renamed away between
// Exim's write and the read leaves that directory's ctime behind. Older lines are judged
// by their shape, as the disk cannot tell any more.
TEST_F(ForgedDirectoryTest, AMissingNameProvesNothingInADirectoryChangedSinceTheLine) {
  const WallTime stamp = *ParseEximStamp(std::string_view(kT, 19));
  // The attack's stretch: a fake tail, stamped arrivals of a victim ('/' in each ends the
  // name's component), a genuine-looking directory line with Exim's tail.
  std::vector<std::string> forged = {kT + std::string("cwd=/home/a/shared/r 1 args: z")};
  for (int n = 0; n < 3; ++n) {
    forged.push_back(
        kT + std::string("1xdXh7-0002sX-1") + std::to_string(n) +
        " <= v@victim.example H=(x) [192.0.2.10]:4000 P=esmtpa "
        "A=dovecot_login:v@victim.example S=400 T=\"Cheap/pills\" for r@remote.example");
  }
  forged.push_back(kT + std::string("cwd=/home/a/g 2 args: /usr/sbin/sendmail -bs"));
  // A genuine line's name could run on to the next directory line's tail: so it is
  // looked for (and found missing) only when another directory line follows in reach.
  const std::vector<std::string> genuine = {Dir(kA, "/usr/sbin/sendmail -t"),
                                            Arrival("1a-000002-aa", "U=a P=local"),
                                            Dir(kB, "/usr/sbin/sendmail -t")};
  struct Case {
    const char* name;
    const std::vector<std::string>* lines;
    std::string dir;  // the directory the missing name would be in, or one above it
    seconds changed;  // its ctime against the stamp
    seconds readAt;   // the system's time against the stamp
    size_t seen;      // arrivals counted
  };
  const std::vector<Case> cases = {
      {"renamed away after the line: fails closed", &forged, "/home/a/shared", seconds(1),
       seconds(2), 0},
      {"changed within the line's second", &forged, "/home/a/shared", seconds(0), seconds(1), 0},
      {"the tree above renamed: the nearest directory left changed", &forged, "/home/a", seconds(1),
       seconds(2), 0},
      {"a genuine line's home changed in its second", &genuine, "/home/a", seconds(0), seconds(1),
       0},
      {"a genuine line, its directory unchanged since before", &genuine, "/home/a", seconds(-1),
       seconds(2), 2},
      {"unchanged: no name was there, the lines are Exim's", &forged, "/home/a/shared", seconds(-1),
       seconds(2), 4},
      {"read long after (a catch-up): judged by shape", &genuine, "/home/a", seconds(5),
       seconds(61), 2},
      {"stamped far ahead of the system's time: judged by shape", &genuine, "/home/a", seconds(5),
       seconds(-61), 2},
  };
  for (const Case& c : cases) {
    rules_.seen.clear();
    const size_t before = findings_.size();
    owners_.dirs = {{kA, "a"}, {kB, "b"}, {"/home/a/shared", "b"}};
    owners_.changed = {{"/home", stamp - seconds(100)}, {c.dir, stamp + c.changed}};
    log_.clock.SetWall(stamp + c.readAt);
    std::vector<std::string> lines = *c.lines;
    lines.push_back(genuine_);
    Feed(lines);
    // The line after the stretch, in its reach, counts only when the line is proven.
    EXPECT_EQ(rules_.seen.size(), c.seen) << c.name;
    if (c.seen > 0) {
      EXPECT_EQ(findings_.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(findings_.size(), before + 1) << c.name;
    const Finding f = findings_.findings().back();
    EXPECT_EQ(f.remarks, kUnprovenRemarks) << c.name;
    // Nothing with line feeds was seen: neither the lender of the directory nor anyone
    // else is named.
    EXPECT_EQ(f.sender, "") << c.name;
    EXPECT_EQ(f.account, "") << c.name;
    EXPECT_EQ(f.uid, std::nullopt) << c.name;
  }
  // The directory a genuine line's names would be in is asked once per read, however
  // many lines of that directory come.
  const int looks = owners_.changeLooks;
  owners_.changed = {{"/home/a", stamp - seconds(1)}};
  log_.clock.SetWall(stamp);
  rules_.seen.clear();
  Feed({genuine[0], genuine[1], genuine[2], genuine[0], genuine[1], genuine[2], genuine[0],
        genuine[1], genuine[2]});
  EXPECT_EQ(rules_.seen.size(), 3u);
  EXPECT_EQ(owners_.changeLooks - looks, 2);  // a's and b's, once each
}

TEST_F(ForgedDirectoryTest, GenuineLinesAreDecidedWithoutTheEndOfARead) {
  // A directory line whose name exists as written is the process's own; the lines after
  // it wait only until the longest entry Exim writes could have come.
  owners_.dirs = {{kA, "a"}};
  const std::string dir = Dir(kA, "/usr/sbin/sendmail -t");
  const std::string arrival = Arrival("1a-000002-aa", "U=a P=local");
  const std::string delivery = kT + std::string("1a-000009-aa => r@x R=r T=t");
  parser_.ProcessLine(dir);
  parser_.ProcessLine(arrival);
  size_t bytes = dir.size() + arrival.size() + 2;
  for (int i = 0; rules_.seen.empty() && i < 1000; ++i) {
    parser_.ProcessLine(delivery);
    bytes += delivery.size() + 1;
  }
  ASSERT_EQ(rules_.seen.size(), 1u);
  EXPECT_EQ(rules_.seen[0].CWD, kA);
  EXPECT_GT(bytes, kMaxEntryBytes);
  EXPECT_LE(bytes, kMaxEntryBytes + delivery.size() + 1);
  EXPECT_EQ(parser_.HeldLines(), 0u);
  // Exim's own entries of several lines: a continuation without a time stamp after a
  // genuine directory line is no sign of anything.
  Feed({Dir(kA, "/usr/sbin/sendmail -t"), kT + std::string("Warning: purging the environment."),
        " Suggested action: use keep_environment.", Arrival("1a-000003-aa", "U=a P=local")});
  ASSERT_EQ(rules_.seen.size(), 2u);
  EXPECT_EQ(rules_.seen[1].CWD, kA);
  EXPECT_TRUE(findings_.findings().empty());
  // Exim's own directories are never looked for under other names.
  const int before = owners_.lookups;
  Feed({Dir("/var/spool/exim4", "/usr/sbin/exim4 -Mc 1a-000002-aa"),
        Dir("/var/spool/exim4", "/usr/sbin/exim4 -Mc 1a-000009-aa"),
        Dir("/", "/usr/sbin/exim4 -bpr")});
  EXPECT_EQ(owners_.lookups - before, 0);
}

TEST_F(ForgedDirectoryTest, OwnersAreLookedUpOncePerNameWithinARead) {
  // The catch-up after a burst: the same scripts' directory lines again and again. Each
  // name is asked about once in the read, and again in the next one, where a change on
  // disk is seen. The guesses a genuine directory line makes about the lines after it
  // (its name running on over them) share the parent before the line feed; when no
  // directory is there, none of them is looked up on its own.
  owners_.dirs = {{kA, "a"}, {kB, "b"}};
  const std::string dir_a = Dir(kA, "/usr/sbin/sendmail -t");
  const std::string dir_b = Dir(kB, "/usr/sbin/sendmail -t");
  const std::string guess_parent = kA + " 2 args: /usr/sbin";
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    lines.insert(lines.end(), {dir_a, Arrival("1a-00000" + n + "-aa", "U=a P=local"), dir_b,
                               Arrival("1b-00000" + n + "-bb", "U=b P=local")});
  }
  Feed(lines);
  ASSERT_EQ(rules_.seen.size(), 10u);
  for (size_t i = 0; i < rules_.seen.size(); ++i) {
    EXPECT_EQ(rules_.seen[i].CWD, i % 2 == 0 ? kA : kB) << i;
  }
  EXPECT_EQ(owners_.asked[kA], 1);
  EXPECT_EQ(owners_.asked[kB], 1);
  EXPECT_EQ(owners_.asked[guess_parent], 1);
  for (const auto& [path, times] : owners_.asked) {
    EXPECT_EQ(path.find('\n'), std::string::npos) << path << " looked up " << times;
  }
  EXPECT_TRUE(findings_.findings().empty());

  // The next read asks again: a's directory now belongs to c.
  owners_.dirs = {{kA, "c"}, {kB, "b"}};
  Feed({dir_a, dir_b, Arrival("1a-000009-aa", "U=c P=local")});
  EXPECT_EQ(owners_.asked[kA], 2);
  ASSERT_EQ(rules_.seen.size(), 11u);
  EXPECT_EQ(rules_.seen.back().CWD, kA);

  // A read that runs on (a writer faster than the reader) keeps an answer a second at
  // most. (A directory line is decided, and its owner looked up, when the next directory
  // line comes.)
  parser_.ProcessLine(dir_a);
  parser_.ProcessLine(dir_b);
  EXPECT_EQ(owners_.asked[kA], 3);
  log_.clock.Advance(ReadOwnerLookups::kMaxAge);
  parser_.ProcessLine(dir_a);
  parser_.ProcessLine(dir_b);
  EXPECT_EQ(owners_.asked[kA], 3);
  log_.clock.Advance(std::chrono::milliseconds(1));
  parser_.ProcessLine(dir_a);
  parser_.ProcessLine(dir_b);
  EXPECT_EQ(owners_.asked[kA], 4);
  parser_.EndOfRead();
}

// The guesses after a directory line are asked about through their parent first, and
// almost always it holds no names. The same lines decided by a parser whose owners say
// every parent may hold names (so that each guess is built and looked up on its own, and
// found missing) are decided alike, line by line: the same lines held, the same arrivals
// with the same directories, the same forged stretches.
TEST(ForgedDirectoryGuessesTest, DecidedAlikeWhetherOrNotTheParentsMayHoldNames) {
  // Every parent may hold names; the answers are the owners' own.
  class ParentsMayHoldNames final : public DirectoryOwners {
   public:
    explicit ParentsMayHoldNames(DirectoryOwners& owners) : owners_(owners) {}
    std::optional<DirectoryOwner> OwnerOf(std::string_view path) override {
      return owners_.OwnerOf(path);
    }
    bool MayHoldNames(std::string_view) override { return true; }

   private:
    DirectoryOwners& owners_;
  };
  struct Side {
    explicit Side(DirectoryOwners& owners)
        : parser(log.clock, rules, log.logger, 1000,
                 ParserParts{.owners = &owners, .findings = &findings}) {}
    testing::CapturedLog log;
    testing::ArrivalRecorder rules;
    testing::RecordingSink findings;
    LineParser parser;
  };
  FakeOwners owners;
  owners.dirs = {{kA, "a"}, {kB, "b"}, {"/home/a/f1\nx", "a"}};
  ParentsMayHoldNames all_parents(owners);
  Side fast(owners);
  Side built(all_parents);

  const std::string stamp(kT);
  const std::string long_text(300, 'q');
  // Lines, and a few runs of lines, drawn at random.
  const std::vector<std::vector<std::string>> pieces = {
      {Dir(kA, "/usr/sbin/sendmail -t -i")},
      {Dir(kB, "/usr/sbin/sendmail -bs")},
      {Dir("/", "/usr/sbin/exim -bpc")},
      {stamp + "cwd=/home/a/f1"},  // no tail: broken off, or the start of a real name
      {stamp + "cwd=/home/b/x y"},
      {stamp + "cwd=noslash 2 args: /usr/sbin/sendmail -t"},
      {stamp + "cwd=noslash 2 args: sendmail -t"},  // no '/' at all
      {Arrival("1a-000001-aa", "U=a P=local")},
      {Arrival("1b-000001-bb", "U=b P=local-esmtp")},
      {stamp + "1a-000001-aa => a@remote.example R=r T=t"},
      {stamp + "1a-000001-aa Completed"},
      {"x"},  // the rest of a/f1's real name: "/home/a/f1\nx"
      {"x 2 args: /usr/sbin/sendmail -bs"},
      {"x 2 args: sendmail -bs"},  // no '/' after the tail
      {"p/q 2 args: r"},
      {"p 2 args: r/s"},
      {"p 2 args: q 3 args: r"},
      {long_text},
      {long_text + " 2 args: /usr/sbin/sendmail"},
      {stamp + "Warning: purging the environment."},
      {" Suggested action: use keep_environment."},
      // The real name proven by its tail alone, nothing after it within a name's length.
      {stamp + "cwd=/home/a/f1", "x 2 args: sendmail -bs", long_text},
      {Dir(kA, "/usr/sbin/sendmail -t -i"), "x", long_text},
      {Dir(kA, "/usr/sbin/sendmail -t -i"), "x y z", "p/q"},
  };
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> end_of_read(0, 40);
  for (int i = 0; i < 4000; ++i) {
    if (end_of_read(random) == 0) {
      fast.parser.EndOfRead();
      built.parser.EndOfRead();
      continue;
    }
    for (const std::string& line : pieces[pick(random)]) {
      fast.parser.ProcessLine(line);
      built.parser.ProcessLine(line);
      ASSERT_EQ(fast.parser.HeldLines(), built.parser.HeldLines()) << "step " << i;
      ASSERT_EQ(fast.rules.seen.size(), built.rules.seen.size()) << "step " << i;
      ASSERT_EQ(fast.findings.findings().size(), built.findings.findings().size()) << "step " << i;
      ASSERT_EQ(fast.parser.WaitingDirectories(), built.parser.WaitingDirectories())
          << "step " << i;
    }
  }
  fast.parser.EndOfRead();
  built.parser.EndOfRead();
  ASSERT_EQ(fast.rules.seen.size(), built.rules.seen.size());
  for (size_t i = 0; i < fast.rules.seen.size(); ++i) {
    EXPECT_EQ(fast.rules.seen[i].MessageID, built.rules.seen[i].MessageID) << i;
    EXPECT_EQ(fast.rules.seen[i].CWD, built.rules.seen[i].CWD) << i;
  }
  const std::vector<Finding> a = fast.findings.findings();
  const std::vector<Finding> b = built.findings.findings();
  ASSERT_EQ(a.size(), b.size());
  size_t confirmed = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].cwd, b[i].cwd) << i;
    EXPECT_EQ(a[i].remarks, b[i].remarks) << i;
    EXPECT_EQ(a[i].transaction_log, b[i].transaction_log) << i;
    if (a[i].remarks == kForgedRemarks) ++confirmed;
  }
  EXPECT_EQ(fast.log.Messages(), built.log.Messages());
  // The mix has every outcome: arrivals with and without a directory, stretches proven
  // and not.
  size_t with_dir = 0;
  for (const EmailTransaction& r : fast.rules.seen)
    if (!r.CWD.empty()) ++with_dir;
  EXPECT_GT(with_dir, 0u);
  EXPECT_LT(with_dir, fast.rules.seen.size());
  EXPECT_GT(confirmed, 0u);
  EXPECT_LT(confirmed, a.size());
}

}  // namespace
}  // namespace mw
