// The log follower and event store end to end: Exim log lines appended on the host
// become rows in the service's database, across truncation and rotation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/service_sandbox.h"

namespace mw::testing {
namespace {

using namespace std::chrono_literals;

// With a per-minute threshold of 1 every arrival of a new local-relay sender is one
// finding, so each line below becomes exactly one row: rows count lines.
constexpr char kOneRowPerSender[] = R"({"hourly_threshold": 1000000, "min_threshold": 1})";

std::string ArrivalLine(int n) {
  char id[32];
  snprintf(id, sizeof id, "1x%04d-%06d-0x", n % 10000, n);
  return std::string("2026-12-15 03:21:00 ") + id + " <= s" + std::to_string(n) +
         "@example.com U=mwuser2 P=local S=527 id=" + std::to_string(n) +
         "@example.com T=\"Hello\" for alice@example.org\n";
}

std::string ArrivalLines(int from, int to) {
  std::string text;
  for (int n = from; n < to; ++n) text += ArrivalLine(n);
  return text;
}

void AppendTo(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// Every sender stored, in row order.
std::vector<std::string> StoredSenders(const ServiceSandbox& sb) {
  std::vector<std::string> senders;
  for (auto& row : sb.Query("SELECT sender FROM emailreports ORDER BY id")) {
    senders.push_back(row[0]);
  }
  return senders;
}

// Exactly the senders of lines [from, to), each once, in order.
void ExpectRowsFor(const ServiceSandbox& sb, const std::vector<std::pair<int, int>>& ranges) {
  std::vector<std::string> want;
  for (auto [from, to] : ranges) {
    for (int n = from; n < to; ++n) want.push_back("s" + std::to_string(n) + "@example.com");
  }
  ASSERT_TRUE(sb.WaitForRows(static_cast<int>(want.size()), 20s))
      << StoredSenders(sb).size() << " rows\n"
      << sb.ServiceLog().substr(0, 4000);
  std::this_thread::sleep_for(100ms);  // nothing more arrives
  EXPECT_EQ(StoredSenders(sb), want);
}

class FollowerE2ETest : public ::testing::Test {
 protected:
  void StartFollowing(const std::string& config = kOneRowPerSender) {
    sb_.MakeServiceDirs();
    sb_.WriteConfig(config);
    sb_.Start();
    ASSERT_TRUE(sb_.WaitForLog("Watching /var/log/exim_mainlog (Starting offset: ", 10s))
        << sb_.ServiceLog() << sb_.Stderr();
  }
  // Nothing goes to standard error once the service log is open (a sanitizer report
  // of the service would).
  void TearDown() override { EXPECT_EQ(sb_.Stderr(), ""); }
  std::string LogPath() const { return sb_.EximLogPath(); }
  int RotationRecords() const {
    return CountOf(sb_.ServiceLog(), "). Re-adding watch on /var/log/exim_mainlog...\n");
  }

  ServiceSandbox sb_;
};

TEST_F(FollowerE2ETest, LinesPresentAtStartAreNeverProcessed) {
  MW_SKIP_UNLESS_E2E();
  const std::string old = ArrivalLines(0, 5);
  sb_.AppendEximLog(old);
  StartFollowing();
  EXPECT_EQ(CountOf(sb_.ServiceLog(), "Watching /var/log/exim_mainlog (Starting offset: " +
                                          std::to_string(old.size()) + ")...\n"),
            1)
      << sb_.ServiceLog();
  EXPECT_EQ(CountOf(sb_.ServiceLog(),
                    "Parser Started. Log: /var/log/exim_mainlog | ThresholdHour: 1000000/hr | "
                    "ThresholdMinute: 1/m\n"),
            1);
  sb_.AppendEximLog(ArrivalLines(5, 8));
  ExpectRowsFor(sb_, {{5, 8}});
}

TEST_F(FollowerE2ETest, ArrivalsBecomeFindingsAndRows) {
  MW_SKIP_UNLESS_E2E();
  sb_.AppendEximLog("");
  StartFollowing("{}");  // built-in thresholds: 50 per hour, 10 per minute
  std::string text;
  std::string script_line, auth_line, relay_line;
  for (int i = 0; i < 10; ++i) {
    text += "2026-12-15 03:21:00 cwd=/home/mwuser1/public_html 3 args: /usr/sbin/sendmail -t -i\n";
    script_line = "2026-12-15 03:21:0" + std::to_string(i % 10) + " 1xdJ6" + std::to_string(i) +
                  "-0006v1-0x <= mwuser1@server.example.com U=mwuser1 P=local S=527 id=a" +
                  std::to_string(i) + "@server.example.com T=\"Hello\" for alice@example.org";
    text += script_line + "\n";
  }
  for (int i = 0; i < 10; ++i) {
    auth_line = "2026-12-15 03:22:00 1xdK6" + std::to_string(i) +
                "-0006v2-0x <= user1@example.com H=(DESKTOP-7QK2L1) [192.0.2.10]:39959 "
                "P=esmtpsa X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=no "
                "A=dovecot_login:user1@example.com S=805 id=b" +
                std::to_string(i) + "@example.com T=\"Meeting notes\" for a@example.org";
    text += auth_line + "\r\n";  // a CRLF log is read the same
  }
  for (int i = 0; i < 5; ++i) {
    relay_line = "2026-12-15 03:23:00 1xdL6" + std::to_string(i) +
                 "-0006v3-0x <= shop@server.example.com U=mwuser2 P=local S=600 id=c" +
                 std::to_string(i) +
                 "@server.example.com T=\"Claim your prize now\" for "
                 "b@example.org";
    text += relay_line + "\n";
  }
  sb_.AppendEximLog(text);
  ASSERT_TRUE(sb_.WaitForRows(3, 20s)) << sb_.ServiceLog();
  std::this_thread::sleep_for(100ms);

  auto rows = sb_.Query(
      "SELECT id, time, reference_id, source, sender, cwd, authsender, timeinterval, remarks, "
      "transaction_log, action FROM emailreports ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "2026-12-15 03:21:09", "1xdJ69-0006v1-0x",
                                               " Local Directory", "mwuser1@server.example.com",
                                               "/home/mwuser1/public_html", "", "10/m", "",
                                               script_line, "NULL"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "2026-12-15 03:22:00", "1xdK69-0006v2-0x",
                                               "Authenticated User", "user1@example.com", "",
                                               "dovecot_login:user1@example.com", "10/m", "",
                                               auth_line, "NULL"}));
  EXPECT_EQ(rows[2],
            (std::vector<std::string>{"3", "2026-12-15 03:23:00", "1xdL64-0006v3-0x", "Local relay",
                                      "shop@server.example.com", "", "", "5/m",
                                      "SujectSpam-Lottery/Scam :  T=>Claim your prize now",
                                      relay_line, "NULL"}));
  const std::string log = sb_.ServiceLog();
  EXPECT_EQ(CountOf(log, " High Sent Rate per Minute /home/mwuser1/public_html 10\n"), 1) << log;
  EXPECT_EQ(CountOf(log, " High Sent Rate per minute user1@example.com 10\n"), 1) << log;
  EXPECT_EQ(CountOf(log, " High Sent Rate per minute:subject spam shop@server.example.com 5\n"), 1)
      << log;
  EXPECT_EQ(CountOf(log, " Report saved successfully.\n"), 3) << log;
  EXPECT_EQ(sb_.Stdout(), "");
}

TEST(FollowerStartE2ETest, DatabaseThatCannotBeOpenedIsFatalAfterTheStartRecord) {
  MW_SKIP_UNLESS_E2E();
  struct Case {
    const char* name;
    std::function<void(const ServiceSandbox&)> prepare;
  } cases[] = {
      {"directory missing",
       [](const ServiceSandbox& sb) {
         // The configuration shares the database's directory, so the database path is
         // pointed into a directory that does not exist.
         std::filesystem::create_symlink("/opt/mailwarden/no-such-dir/daz_events.db",
                                         sb.EventDbPath());
       }},
      {"a directory at the path",
       [](const ServiceSandbox& sb) { std::filesystem::create_directory(sb.EventDbPath()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSandbox sb;
    sb.MakeServiceDirs();
    sb.WriteConfig("{}");
    sb.AppendEximLog("");
    c.prepare(sb);
    sb.Start();
    ASSERT_EQ(sb.WaitExit(10s), 1) << sb.ServiceLog();
    const std::string log = sb.ServiceLog();
    size_t started = log.find(
        " Parser Started. Log: /var/log/exim_mainlog | ThresholdHour: 50/hr | "
        "ThresholdMinute: 10/m\n");
    size_t fatal = log.find(" Database init failed:failed to enable WAL: ");
    ASSERT_NE(started, std::string::npos) << log;
    ASSERT_NE(fatal, std::string::npos) << log;
    EXPECT_LT(started, fatal);
    EXPECT_EQ(log.find("Watching"), std::string::npos);
    EXPECT_EQ(log.back(), '\n');
  }
}

TEST(FollowerStartE2ETest, NoEximLogIsFatal) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  sb.WriteConfig("{}");
  sb.Start();
  ASSERT_EQ(sb.WaitExit(10s), 1) << sb.ServiceLog();
  const std::string log = sb.ServiceLog();
  EXPECT_EQ(CountOf(log, "\n"), 3) << log;
  EXPECT_EQ(log.find("[LogMon] Starting Exim Log Monitor...\n"), 20u) << log;
  // The fatal record as it always was, then the paths tried, Debian's last.
  const std::string rest = log.substr(log.find('\n') + 21);
  EXPECT_EQ(rest.substr(0, rest.find('\n') + 1),
            "Fatal Error: could not find exim log file in standard locations\n");
  EXPECT_EQ(rest.substr(rest.find('\n') + 21),
            "Looked for the Exim log at: /var/log/exim_mainlog, /var/log/exim/mainlog, "
            "/var/log/exim/main.log, /var/log/exim4/mainlog\n");
  EXPECT_FALSE(std::filesystem::exists(sb.EventDbPath()));
}

TEST(FollowerStartE2ETest, LaterCandidatesAreUsedInOrder) {
  MW_SKIP_UNLESS_E2E();
  struct Case {
    std::vector<std::string> present;
    std::string followed;
  } cases[] = {
      {{"exim/mainlog", "exim/main.log", "exim4/mainlog"}, "/var/log/exim/mainlog"},
      {{"exim/main.log", "exim4/mainlog"}, "/var/log/exim/main.log"},
      {{"exim4/mainlog"}, "/var/log/exim4/mainlog"},  // Debian's own Exim
  };
  for (const Case& c : cases) {
    ServiceSandbox sb;
    sb.MakeServiceDirs();
    sb.WriteConfig("{}");
    std::filesystem::create_directory(sb.VarLogDir() + "/exim");
    std::filesystem::create_directory(sb.VarLogDir() + "/exim4");
    for (const std::string& p : c.present) AppendTo(sb.VarLogDir() + "/" + p, "x\n");
    sb.Start();
    EXPECT_TRUE(sb.WaitForLog("Watching " + c.followed + " (Starting offset: 2)...\n", 10s))
        << sb.ServiceLog();
    EXPECT_EQ(CountOf(sb.ServiceLog(), "Parser Started. Log: " + c.followed + " |"), 1);
  }
}

TEST_F(FollowerE2ETest, TruncationInPlace) {
  MW_SKIP_UNLESS_E2E();
  sb_.AppendEximLog(ArrivalLines(0, 3));
  StartFollowing();
  sb_.AppendEximLog(ArrivalLines(3, 6));
  ASSERT_TRUE(sb_.WaitForRows(3, 10s));
  ASSERT_EQ(::truncate(LogPath().c_str(), 0), 0);
  for (int i = 0; i < 1000 && sb_.Stdout().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sb_.Stdout(), "File truncated! Resetting offset to 0.\n");
  sb_.AppendEximLog(ArrivalLines(6, 10));
  ExpectRowsFor(sb_, {{3, 10}});
  EXPECT_EQ(sb_.Stdout(), "File truncated! Resetting offset to 0.\n");
}

// Rotation cases. Lines 0-99 are in the log before start; each case appends lines
// 100-109 before the rotation and counts the rows of every line appended afterwards.
TEST_F(FollowerE2ETest, RotationByMoveWithNewFile) {
  MW_SKIP_UNLESS_E2E();
  sb_.AppendEximLog(ArrivalLines(0, 100));
  StartFollowing();
  sb_.AppendEximLog(ArrivalLines(100, 110));
  ASSERT_TRUE(sb_.WaitForRows(10, 10s));
  ASSERT_EQ(::rename(LogPath().c_str(), (LogPath() + ".1").c_str()), 0);
  sb_.AppendEximLog(ArrivalLines(110, 115));  // a short new file
  ASSERT_TRUE(sb_.WaitForLog("). Re-adding watch on /var/log/exim_mainlog...\n", 10s));
  sb_.AppendEximLog(ArrivalLines(115, 120));
  ExpectRowsFor(sb_, {{100, 120}});
  EXPECT_EQ(RotationRecords(), 1);
  EXPECT_EQ(sb_.Stdout(), "");
}

TEST_F(FollowerE2ETest, RotationByMoveWithNewFileAlreadyLargerThanOldOffset) {
  MW_SKIP_UNLESS_E2E();
  sb_.AppendEximLog(ArrivalLines(0, 100));
  StartFollowing();
  sb_.AppendEximLog(ArrivalLines(100, 110));
  ASSERT_TRUE(sb_.WaitForRows(10, 10s));
  // The new file is prepared under another name and moved into place at once, larger
  // than the old offset, so no notification can come before it is complete.
  AppendTo(sb_.VarLogDir() + "/exim_mainlog.new", ArrivalLines(110, 400));
  ASSERT_EQ(::rename(LogPath().c_str(), (LogPath() + ".1").c_str()), 0);
  ASSERT_EQ(::rename((sb_.VarLogDir() + "/exim_mainlog.new").c_str(), LogPath().c_str()), 0);
  ExpectRowsFor(sb_, {{100, 400}});
  EXPECT_EQ(RotationRecords(), 1);
  EXPECT_EQ(sb_.Stdout(), "");
}

TEST_F(FollowerE2ETest, RotationByMoveWithLinesStillWrittenToTheOldFile) {
  MW_SKIP_UNLESS_E2E();
  sb_.AppendEximLog(ArrivalLines(0, 100));
  StartFollowing();
  // The writer keeps its descriptor of the old file across the move, as Exim does until
  // it notices the rotation.
  int writer = ::open(LogPath().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  auto write_old = [&](int from, int to) {
    std::string text = ArrivalLines(from, to);
    ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  write_old(100, 110);
  ASSERT_TRUE(sb_.WaitForRows(10, 10s));
  ASSERT_EQ(::rename(LogPath().c_str(), (LogPath() + ".1").c_str()), 0);
  write_old(110, 120);
  ASSERT_TRUE(sb_.WaitForRows(20, 10s)) << sb_.ServiceLog();
  write_old(120, 130);
  ::close(writer);
  sb_.AppendEximLog(ArrivalLines(130, 140));  // the new file
  ExpectRowsFor(sb_, {{100, 140}});
  EXPECT_EQ(RotationRecords(), 1);
  EXPECT_EQ(CountOf(sb_.ServiceLog(), "File was likely rotated (Event: CREATE)"), 1);
}

TEST_F(FollowerE2ETest, DeleteThenRecreate) {
  MW_SKIP_UNLESS_E2E();
  sb_.AppendEximLog(ArrivalLines(0, 100));
  StartFollowing();
  int writer = ::open(LogPath().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  sb_.AppendEximLog(ArrivalLines(100, 110));
  ASSERT_TRUE(sb_.WaitForRows(10, 10s));
  ASSERT_EQ(::unlink(LogPath().c_str()), 0);
  std::string late = ArrivalLines(110, 115);  // written to the deleted file
  ASSERT_EQ(::write(writer, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  ::close(writer);
  ASSERT_TRUE(sb_.WaitForRows(15, 10s)) << sb_.ServiceLog();
  sb_.AppendEximLog(ArrivalLines(115, 125));
  ExpectRowsFor(sb_, {{100, 125}});
  EXPECT_EQ(CountOf(sb_.ServiceLog(), "File was likely rotated (Event: CREATE)"), 1);
}

// What Exim wrote while the service was stopped is counted at the time Exim wrote it: a
// sender's steady three messages a minute over ten minutes make its hourly finding, and
// no minute finding, although all thirty are read within one second.
TEST_F(FollowerE2ETest, ABacklogIsCountedAtItsOwnTime) {
  MW_SKIP_UNLESS_E2E();
  ServiceSandbox sb;
  sb.MakeServiceDirs();
  sb.WriteConfig(R"({"hourly_threshold": 30, "min_threshold": 5})");
  sb.AppendEximLog("");
  sb.Start();
  ASSERT_TRUE(sb.WaitForLog("Watching /var/log/exim_mainlog (Starting offset: 0)...\n", 10s));
  // The position is saved at the stop.
  sb.Signal(SIGTERM);
  ASSERT_TRUE(sb.WaitExit(10s).has_value());
  const auto now = std::chrono::system_clock::now();
  std::string backlog;
  for (int i = 0; i < 30; ++i) {
    const auto at = now - std::chrono::seconds(600 - 20 * i);
    backlog += FormatEximStamp(std::chrono::time_point_cast<std::chrono::seconds>(at)) +
               " 1xdJ64-0006v1-" + std::to_string(10 + i) +
               " <= steady@example.com U=steady P=local S=900 T=\"Order\" for a@example.org\n";
  }
  sb.AppendEximLog(backlog);
  sb.Start();
  ASSERT_TRUE(sb.WaitForRows(1, 10s)) << sb.ServiceLog();
  ASSERT_TRUE(sb.WaitForLog("Report saved successfully.", 10s));
  sb.Signal(SIGTERM);
  ASSERT_TRUE(sb.WaitExit(10s).has_value());
  EXPECT_EQ(sb.Query("SELECT sender, timeinterval FROM emailreports"),
            (ServiceSandbox::Rows{{"steady@example.com", "30/h"}}))
      << sb.ServiceLog();
}

// The service stopped (orderly or killed), lines written meanwhile, the service started
// again: every line is counted once, also when the log was rotated in between.
TEST_F(FollowerE2ETest, RestartReadsWhatWasWrittenWhileStopped) {
  MW_SKIP_UNLESS_E2E();
  struct Case {
    const char* name;
    int signal;
    bool rotate;
  } cases[] = {{"stop", SIGTERM, false},
               {"stop, rotation meanwhile", SIGTERM, true},
               {"crash after the position was saved", SIGKILL, false},
               {"crash, rotation meanwhile", SIGKILL, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSandbox sb;
    sb.MakeServiceDirs();
    sb.WriteConfig(kOneRowPerSender);
    sb.AppendEximLog(ArrivalLines(0, 100));
    sb.Start();
    ASSERT_TRUE(sb.WaitForLog("Watching /var/log/exim_mainlog (Starting offset: ", 10s));
    sb.AppendEximLog(ArrivalLines(100, 110));
    ASSERT_TRUE(sb.WaitForRows(10, 10s)) << sb.ServiceLog();
    // The position is saved at most once a second while lines are read.
    std::this_thread::sleep_for(1500ms);
    sb.Signal(c.signal);
    ASSERT_TRUE(sb.WaitExit(10s).has_value());
    sb.AppendEximLog(ArrivalLines(110, 115));
    if (c.rotate) {
      ASSERT_EQ(::rename(sb.EximLogPath().c_str(), (sb.EximLogPath() + ".1").c_str()), 0);
      sb.AppendEximLog(ArrivalLines(115, 120));
    }
    const int end = c.rotate ? 120 : 115;
    sb.Start();
    ExpectRowsFor(sb, {{100, end}});
    const std::string log = sb.ServiceLog();
    if (c.rotate) {
      EXPECT_EQ(CountOf(log,
                        "/var/log/exim_mainlog was rotated while stopped: reading the rest "
                        "of /var/log/exim_mainlog.1 from offset "),
                1)
          << log;
    } else {
      EXPECT_EQ(CountOf(log, "Resuming /var/log/exim_mainlog at offset "), 1) << log;
    }
    // The first run started at the end; the second where the first had stopped.
    EXPECT_EQ(CountOf(log, "Watching /var/log/exim_mainlog (Starting offset: " +
                               std::to_string(ArrivalLines(0, 100).size()) + ")...\n"),
              1)
        << log;
    sb.Signal(SIGTERM);
    ASSERT_TRUE(sb.WaitExit(10s).has_value());
    EXPECT_EQ(sb.Stderr(), "");
  }
}

// A saved position that is no position, or one of another log, leaves the start at the
// log's end.
TEST_F(FollowerE2ETest, UnusableSavedPositionStartsAtTheEnd) {
  MW_SKIP_UNLESS_E2E();
  struct Case {
    const char* name;
    std::string content;
    std::string record;  // expected once; empty: no record about it
  } cases[] = {
      {"not a position", "offset twelve\n",
       "Ignoring /opt/mailwarden/app/data/log_offset: not a saved log position; starting at "
       "the log's end\n"},
      {"another log's", "log /var/log/exim4/mainlog\ndev 1\nino 2\noffset 0\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSandbox sb;
    sb.MakeServiceDirs();
    sb.WriteConfig(kOneRowPerSender);
    sb.AppendEximLog(ArrivalLines(0, 10));
    AppendTo(std::filesystem::path(sb.EventDbPath()).parent_path() / "log_offset", c.content);
    sb.Start();
    ASSERT_TRUE(sb.WaitForLog("Watching /var/log/exim_mainlog (Starting offset: " +
                                  std::to_string(ArrivalLines(0, 10).size()) + ")...\n",
                              10s))
        << sb.ServiceLog();
    if (!c.record.empty()) {
      EXPECT_EQ(CountOf(sb.ServiceLog(), c.record), 1) << sb.ServiceLog();
    }
    EXPECT_EQ(CountOf(sb.ServiceLog(), "Resuming"), 0);
    sb.AppendEximLog(ArrivalLines(10, 12));
    ExpectRowsFor(sb, {{10, 12}});
    sb.Signal(SIGTERM);
    ASSERT_TRUE(sb.WaitExit(10s).has_value());
    // The stop saved a position of this log.
    std::ifstream saved(std::filesystem::path(sb.EventDbPath()).parent_path() / "log_offset");
    std::string first;
    std::getline(saved, first);
    EXPECT_EQ(first, "log /var/log/exim_mainlog");
  }
}

// A separate writer appends at a high rate, as Exim does on a busy server, and rotates
// the log several times the way logrotate and Exim do together: move the log away,
// write a little more through the old descriptor, then open a new log at the path.
TEST_F(FollowerE2ETest, SoakRotatingUnderLoad) {
  MW_SKIP_UNLESS_E2E();
  sb_.AppendEximLog("");
  StartFollowing();
  constexpr int kLines = 30000, kRotations = 5, kBatch = 20;
  std::thread writer([&] {
    int fd = ::open(LogPath().c_str(), O_WRONLY | O_APPEND);
    int n = 0;
    for (int rot = 0; rot <= kRotations; ++rot) {
      int until = kLines * (rot + 1) / (kRotations + 1);
      while (n < until) {
        int to = std::min(until, n + kBatch);
        std::string text = ArrivalLines(n, to);
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
        n = to;
      }
      if (rot == kRotations) break;
      // Rotations are far apart in real life: the follower has handled the previous one
      // long before the next. (A file that is rotated away again before the follower
      // has switched to it is not read.)
      for (int i = 0; i < 4000 && RotationRecords() < rot; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      std::string moved = LogPath() + "." + std::to_string(rot + 1);
      if (::rename(LogPath().c_str(), moved.c_str()) != 0) return;
      // Still writing to the moved file for a moment.
      std::string text = ArrivalLines(n, n + 50);
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
      n += 50;
      ::close(fd);
      fd = ::open(LogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640);
    }
    ::close(fd);
  });
  writer.join();
  const int total = kLines;  // the lines written to moved files are among them
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sb_.WaitForRows(total, 40s))
      << sb_.Query("SELECT count(*) FROM emailreports")[0][0] << " rows; "
      << CountOf(sb_.ServiceLog(), "High Sent Rate") << " findings; "
      << CountOf(sb_.ServiceLog(), "Report saved") << " saved; rotations " << RotationRecords()
      << "\n"
      << sb_.ServiceLog().substr(0, 3000);
  ExpectRowsFor(sb_, {{0, total}});
  EXPECT_EQ(RotationRecords(), kRotations);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
}

}  // namespace
}  // namespace mw::testing
