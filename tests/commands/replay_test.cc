#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/replay_command.h"
#include "config/load_config.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

using testing::TempDir;

const WallTime kBase = *ParseEximStamp("2026-12-15 03:00:00");

std::string At(int seconds) { return FormatEximStamp(kBase + std::chrono::seconds(seconds)); }
std::string Rec(int seconds) { return FormatLogStamp(kBase + std::chrono::seconds(seconds)) + " "; }

// A local script's submission: its directory line and its arrival.
std::string Script(int seconds, int id, const std::string& dir) {
  return At(seconds) + " cwd=" + dir + " 3 args: /usr/sbin/sendmail -t -i\n" + At(seconds) + " 1x" +
         std::to_string(1000 + id) +
         "-0006v1-0x <= web@server.example.com U=web "
         "P=local S=527 T=\"Hello\" for a@example.org\n";
}
// A local relay's arrival (P=local, no directory line, no login).
std::string Relay(int seconds, int id, const std::string& sender) {
  return At(seconds) + " 1y" + std::to_string(1000 + id) + "-0006v1-0x <= " + sender +
         " U=web P=local S=527 T=\"Hello\" for a@example.org\n";
}

std::shared_ptr<const Config> Defaults() {
  return std::make_shared<const Config>(DecodeConfig("{}").value());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void WriteGzip(const std::string& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  ASSERT_EQ(gzclose(f), Z_OK);
}

// Windows run on the log's time stamps: the same messages make a finding when their
// stamps lie within the window and none when they are spread wider, however fast the
// replay reads them.
TEST(ReplayTest, WindowsRunOnTheLogsTimeStamps) {
  std::string log;
  int id = 0;
  for (int i = 0; i < 10; ++i) log += Script(i * 6, ++id, "/home/web/public_html/fast");  // 54 s
  for (int i = 0; i < 10; ++i) log += Script(i * 7, ++id, "/home/web/public_html/slow");  // 63 s
  for (int i = 0; i < 50; ++i) log += Relay(100 + i * 60, ++id, "hour@example.com");      // 49 min
  for (int i = 0; i < 50; ++i) log += Relay(100 + i * 90, ++id, "spread@example.com");  // 73.5 min
  std::string sorted;
  {
    // The log in time order, as Exim writes it.
    std::vector<std::string> lines = Lines(log);
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
      return a.substr(0, 19) < b.substr(0, 19);
    });
    for (const std::string& l : lines) sorted += l + "\n";
  }
  OutputBuffer out;
  Replayer replayer(Defaults(), ReplayFormat::kText, out);
  for (const std::string& line : Lines(sorted)) replayer.ReplayLine(line);
  replayer.Finish();
  EXPECT_EQ(
      Lines(out.text()),
      (std::vector<std::string>{
          Rec(54) + "High Sent Rate per Minute /home/web/public_html/fast 10",
          Rec(100 + 49 * 60) + "High Sent Rate per Hour hour@example.com 50",
          // The first sweep after both directories were idle for an hour.
          Rec(4200) + "🗑️ Cleanup: Removed 2 inactive senders. Active: 2",
          "Replay summary: 140 lines from 0 files, log time " + At(0) + " to " + At(100 + 49 * 90),
          "  findings: 2",
          "    Authenticated User: 0",
          "    Local Directory: 1",
          "    Local relay: 1",
      }));
}

// A forged stretch before any line that counts: its record carries the time of its
// directory line (Exim's own stamp), not the start of the epoch.
TEST(ReplayTest, AForgedStretchFirstIsRecordedAtItsDirectoryLinesTime) {
  OutputBuffer out;
  Replayer replayer(Defaults(), ReplayFormat::kText, out);
  for (const std::string& line : {At(5) + " cwd=/home/a/f1",
                                  At(5) + " 1xdXh7-0002sX-0U <= v@victim.example H=(x) "
                                          "[192.0.2.10]:4000 P=esmtpa A=dovecot_login:v S=4 "
                                          "for r@remote.example",
                                  std::string("x 2 args: /usr/sbin/sendmail -bs")}) {
    replayer.ReplayLine(line);
  }
  replayer.Finish();
  const std::vector<std::string> lines = Lines(out.text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], Rec(5) +
                          "[LogMon] Forged log lines: the directory /home/a/f1 of account "
                          "(unknown) holds line feeds; 2 log lines not counted");
}

// The housekeeping sweeps run on log time too: a sender idle for over an hour of log
// time is dropped at the next 10-minute tick, and counts again from one.
TEST(ReplayTest, SweepsRunOnLogTime) {
  OutputBuffer out;
  Replayer replayer(Defaults(), ReplayFormat::kText, out);
  int id = 0;
  for (int i = 0; i < 9; ++i) {
    for (const std::string& l : Lines(Script(i, ++id, "/home/web/a"))) replayer.ReplayLine(l);
  }
  // 71 minutes later: the sweep at the 70-minute tick drops the sender first. (Lines
  // that far ahead are held until the log confirms them: here its end does.)
  for (const std::string& l : Lines(Script(71 * 60, ++id, "/home/web/a"))) replayer.ReplayLine(l);
  EXPECT_EQ(out.text(), "");
  replayer.Finish();
  EXPECT_EQ(Lines(out.text())[0], FormatLogStamp(kBase + std::chrono::minutes(70)) +
                                      " 🗑️ Cleanup: Removed 1 inactive senders. Active: 0");
  EXPECT_EQ(Lines(out.text())[1],
            "Replay summary: 20 lines from 0 files, log time " + At(0) + " to " + At(71 * 60));
}

// A line stamped far ahead moves the clock only when the log after it agrees. An honest
// sender (one message every 2 minutes, under 10/m and 50/h) gets no finding when forged
// lines (a directory name holding line feeds) claim 2099; a real gap still moves the
// clock, so a burst after it is found at its own time.
TEST(ReplayTest, AStampFarAheadMovesTheClockOnlyWhenTheLogAgrees) {
  // A directory line whose name carries `n` fake lines stamped 2099, and the tail.
  const auto forged = [](int seconds, int n) {
    std::string text = At(seconds) + " cwd=/home/web/x";
    for (int i = 0; i < n; ++i) text += "\n2099-06-01 12:00:0" + std::to_string(i) + " fake";
    return text + " 3 args: /usr/sbin/sendmail -bs\n";
  };
  std::string honest_with_one;
  std::string honest_with_run;
  std::string honest_with_two_runs;
  for (int i = 0; i < 12; ++i) {
    const std::string message = Relay(i * 120, i, "bob@example.com");
    honest_with_one += message + (i == 0 ? forged(1, 1) : "");
    honest_with_run += message + (i == 0 ? forged(1, 5) : "");
    honest_with_two_runs += message + (i == 3 || i == 7 ? forged(i * 120 + 1, 3) : "");
  }
  // Six calm messages, eight quiet hours, then a burst of 12 in 55 s and more than
  // kConfirmingLines lines of the log after it.
  std::string gap;
  for (int i = 0; i < 6; ++i) gap += Relay(i * 120, i, "bob@example.com");
  const int morning = 8 * 3600;
  for (int i = 0; i < 12; ++i) gap += Relay(morning + i * 5, 100 + i, "burst@example.com");
  for (int i = 0; i < 1100; ++i) gap += At(morning + 60 + i) + " 1x0000-000000-00 Completed\n";
  std::string gap_at_the_end;  // the input ends before the lines after it confirm the gap
  for (int i = 0; i < 6; ++i) gap_at_the_end += Relay(i * 120, i, "bob@example.com");
  for (int i = 0; i < 12; ++i) {
    gap_at_the_end += Relay(morning + i * 5, 100 + i, "burst@example.com");
  }

  const struct {
    const char* name;
    std::string log;
    std::vector<std::string> findings;  // the records, in order
    int64_t ahead;
    std::string lastTime;
  } cases[] = {
      {"one forged line", honest_with_one, {}, 1, At(11 * 120)},
      {"a run of forged lines", honest_with_run, {}, 5, At(11 * 120)},
      {"two runs", honest_with_two_runs, {}, 6, At(11 * 120)},
      {"an 8-hour gap",
       gap,
       {Rec(morning + 45) + "High Sent Rate per Minute burst@example.com 10"},
       0,
       At(morning + 60 + 1099)},
      {"an 8-hour gap at the end",
       gap_at_the_end,
       {Rec(morning + 45) + "High Sent Rate per Minute burst@example.com 10"},
       0,
       At(morning + 55)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputBuffer out;
    Replayer replayer(Defaults(), ReplayFormat::kText, out);
    for (const std::string& line : Lines(c.log)) replayer.ReplayLine(line);
    replayer.Finish();
    const ReplaySummary& summary = replayer.Summary();
    EXPECT_EQ(summary.linesAhead, c.ahead);
    EXPECT_EQ(summary.lastTime, c.lastTime);
    std::vector<std::string> records;
    for (const std::string& line : Lines(out.text())) {
      if (line.find("High Sent Rate") != std::string::npos) records.push_back(line);
    }
    EXPECT_EQ(records, c.findings);
    const std::string said =
        "  lines stamped far ahead of the lines after them, counted at the time reached: " +
        std::to_string(c.ahead);
    EXPECT_EQ(out.text().find(said) != std::string::npos, c.ahead > 0) << out.text();
  }
}

// The summary's count of lines stamped far ahead, as text and JSON.
TEST(ReplayTest, SummaryCountsTheLinesStampedFarAhead) {
  const std::string log = Relay(0, 1, "bob@example.com") + "2099-06-01 12:00:00 fake\n" +
                          "2099-06-01 12:00:01 fake\n" + Relay(60, 2, "bob@example.com");
  OutputBuffer text;
  Replayer by_text(Defaults(), ReplayFormat::kText, text);
  OutputBuffer json;
  Replayer by_json(Defaults(), ReplayFormat::kJson, json);
  for (const std::string& line : Lines(log)) {
    by_text.ReplayLine(line);
    by_json.ReplayLine(line);
  }
  by_text.Finish();
  by_json.Finish();
  EXPECT_EQ(Lines(text.text()),
            (std::vector<std::string>{
                "Replay summary: 4 lines from 0 files, log time " + At(0) + " to " + At(60),
                "  lines stamped far ahead of the lines after them, counted at the time reached: 2",
                "  findings: 0", "    Authenticated User: 0", "    Local Directory: 0",
                "    Local relay: 0"}));
  EXPECT_EQ(json.text(), R"({"summary":true,"files":0,"lines":4,"lines_without_time":0,)"
                         R"("lines_earlier":0,"lines_ahead":2,"first_time":")" +
                             At(0) + R"(","last_time":")" + At(60) +
                             R"(","findings":0,"by_source":{"Authenticated User":0,)"
                             R"(" Local Directory":0,"Local relay":0}})"
                             "\n");
}

TEST(ReplayTest, JsonLinesAndSummary) {
  std::string log = "no stamp on this line\n";
  for (int i = 0; i < 10; ++i) log += Relay(i, i, "bob@example.com");
  OutputBuffer out;
  Replayer replayer(Defaults(), ReplayFormat::kJson, out);
  for (const std::string& line : Lines(log)) replayer.ReplayLine(line);
  replayer.Finish();
  const std::vector<std::string> lines = Lines(out.text());
  ASSERT_EQ(lines.size(), 2u) << out.text();
  EXPECT_EQ(lines[0], R"({"time":")" + At(9) +
                          R"(","reference_id":"1y1009-0006v1-0x","source":"Local relay",)"
                          R"("sender":"bob@example.com","cwd":"","authsender":"",)"
                          R"("timeinterval":"10/m","remarks":"","transaction_log":")" +
                          At(9) +
                          R"( 1y1009-0006v1-0x <= bob@example.com U=web P=local S=527 )"
                          R"(T=\"Hello\" for a@example.org"})");
  EXPECT_EQ(lines[1], R"({"summary":true,"files":0,"lines":11,"lines_without_time":1,)"
                      R"("lines_earlier":0,"first_time":")" +
                          At(0) + R"(","last_time":")" + At(9) +
                          R"(","findings":1,"by_source":{"Authenticated User":0,)"
                          R"(" Local Directory":0,"Local relay":1}})");
}

class RunReplayTest : public ::testing::Test {
 protected:
  int Run(const std::vector<std::string>& files, ReplayFormat format = ReplayFormat::kText,
          ReplayInput input = ReplayInput::kEximLog) {
    const int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    WriteFile(dir_ / "config.json", "{}");
    const int status = RunReplay(
        ReplayOptions{
            .files = files, .configPath = dir_ / "config.json", .format = format, .input = input},
        out, err);
    ::close(out);
    ::close(err);
    return status;
  }
  std::string Out() { return ReadFile(dir_ / "out"); }
  std::string Err() { return ReadFile(dir_ / "err"); }

  TempDir dir_{"mw-replay"};
};

TEST_F(RunReplayTest, GzipAndPlainFilesInTheOrderGiven) {
  std::string first;
  for (int i = 0; i < 6; ++i) first += Relay(i, i, "bob@example.com");
  std::string second;
  for (int i = 6; i < 10; ++i) second += Relay(i, i, "bob@example.com");
  WriteGzip(dir_ / "mainlog.1.gz", first);
  WriteFile(dir_ / "mainlog", second);
  ASSERT_EQ(Run({dir_ / "mainlog.1.gz", dir_ / "mainlog"}), 0) << Err();
  EXPECT_EQ(Err(), "");
  EXPECT_EQ(Lines(Out())[0], Rec(9) + "High Sent Rate per Minute bob@example.com 10");
  EXPECT_NE(Out().find("Replay summary: 10 lines from 2 files"), std::string::npos) << Out();

  // Given newest first, the older file's lines count at the later time: a warning.
  ASSERT_EQ(Run({dir_ / "mainlog", dir_ / "mainlog.1.gz"}), 0);
  EXPECT_EQ(Err(), "mailwarden replay: warning: " + dir_ / "mainlog.1.gz" + " starts at " + At(0) +
                       ", before " + At(9) +
                       ", where the files before it end; its earlier lines count at the later "
                       "time (give the files oldest first)\n");
  EXPECT_NE(Out().find("6 stamped earlier"), std::string::npos) << Out();
}

// A syslog file with the same Exim lines as a main log, among other programs' lines and
// with long entries in parts, gives the same findings and summary; what was skipped and
// the parts of an entry cut off at the end are named in one more summary line.
TEST_F(RunReplayTest, SyslogFileGivesWhatTheMainLogGives) {
  std::string mainlog;
  std::string syslog;
  const std::string tag = "Dec 15 03:00:00 mail.example.com exim[4711]: ";
  for (int i = 0; i < 12; ++i) {
    const std::string dir = "/home/web/public_html";
    const std::string entry = Script(i, i, i == 3 ? dir + "/" + std::string(900, 'x') : dir);
    mainlog += entry;
    for (const std::string& line : Lines(entry)) {
      if (line.size() <= 870) {
        syslog += tag + line + "\n";
      } else {
        syslog += tag + "[1/2] " + line.substr(0, 870) + "\n";
        syslog += "Dec 15 03:00:00 mail.example.com dovecot: imap-login: Disconnected\n";
        syslog += tag + "[2/2] " + line.substr(870) + "\n";
      }
    }
    syslog += "Dec 15 03:00:00 mail.example.com postfix/qmgr[7]: removed\n";
  }
  syslog += tag + "[1/2] " + At(20) + " cwd=/home/web/public_html 3 args: /usr/sbin/sen\n";
  WriteFile(dir_ / "mainlog", mainlog);
  WriteFile(dir_ / "mail.log", syslog);
  ASSERT_EQ(Run({dir_ / "mainlog"}), 0) << Err();
  const std::string fromMainLog = Out();
  ASSERT_EQ(Run({dir_ / "mail.log"}, ReplayFormat::kText, ReplayInput::kSyslog), 0) << Err();
  const std::string skipped =
      "  syslog lines skipped (other programs, not Exim's shape, reject-log copies): 13, parts of "
      "Exim's lines "
      "that did not complete: 1\n";
  std::string fromSyslog = Out();
  const size_t at = fromSyslog.find(skipped);
  ASSERT_NE(at, std::string::npos) << fromSyslog;
  fromSyslog.erase(at, skipped.size());
  EXPECT_EQ(fromSyslog, fromMainLog);
  EXPECT_NE(fromMainLog.find("High Sent Rate per Minute /home/web/public_html 10"),
            std::string::npos)
      << fromMainLog;
}

TEST_F(RunReplayTest, ErrorsGoToStandardErrorWithStatusOne) {
  std::string log;
  for (int i = 0; i < 2000; ++i) log += Relay(i, i, "bob@example.com");
  WriteGzip(dir_ / "whole.gz", log);
  const std::string gz = ReadFile(dir_ / "whole.gz");
  WriteFile(dir_ / "cut.gz", gz.substr(0, gz.size() / 2));
  std::string corrupt = gz;
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
  WriteFile(dir_ / "corrupt.gz", corrupt);

  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {dir_ / "missing",
       "mailwarden replay: open " + dir_ / "missing" + ": no such file or directory\n"},
      {dir_.path(),
       "mailwarden replay: open " + dir_.path() + ": not a regular file (directory)\n"},
      {dir_ / "cut.gz",
       "mailwarden replay: read " + dir_ / "cut.gz" + ": unexpected end of file\n"},
      {dir_ / "corrupt.gz", "mailwarden replay: read " + dir_ / "corrupt.gz" + ": "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run({c.file}), 1) << c.file;
    EXPECT_TRUE(Err().starts_with(c.error)) << Err();
    EXPECT_EQ(Out().find("Replay summary"), std::string::npos) << c.file;
  }
  // A file that does not open stops the replay before anything is read.
  EXPECT_EQ(Run({dir_ / "whole.gz", dir_ / "missing"}), 1);
  EXPECT_EQ(Out(), "");
}

}  // namespace
}  // namespace mw
