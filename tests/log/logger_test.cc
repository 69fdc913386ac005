/*
 * Checks the log service's records byte for byte: stamp, escaping, line endings, severity, target
 * file and process exit. In most tests a CapturedLog supplies the logger, and the test compares
 * either Records(), with the stamp, or Messages(), without it. The expected stamps rest on the
 * capture's fixed time, 12:45:10 in UTC, and on the process's time zone, so the fixture sets the
 * zone before each test. Tests on files read the result back from disk, and the fatal path runs in
 * a child process because it ends the program.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a zone set by one test would still hold in
  // the next. Setting it here makes the tests independent of their order and of the machine's own
  // zone; tzset makes the C library take up the new value.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(LoggerTest, RecordFormat) {
  struct Case {
    std::string message;
    std::string record;
  } cases[] = {
      {"hello", "2024/05/01 12:45:10 hello\n"},
      {"ends with newline\n", "2024/05/01 12:45:10 ends with newline\n"},
      {"", "2024/05/01 12:45:10 \n"},
      // Only the final line feed of a whole message is the service's; the others came
      // with the text.
      {"two\n\n", "2024/05/01 12:45:10 two\\x0a\n"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps earlier records out, so exactly one record is expected
    // and index 0 is the one under test.
    testing::CapturedLog log;
    log.logger.Print(c.message);
    ASSERT_EQ(log.Records().size(), 1u) << c.message;
    EXPECT_EQ(log.Records()[0], c.record) << c.message;
  }
  // A format's own line feeds are the record's layout: a message that begins with one
  // leaves the stamp alone on its line.
  testing::CapturedLog log;
  // The three line feeds of the format stay inside a single record, and its last one ends that
  // record: no further line feed is added.
  log.logger.Printf("\n[!!! ALERT !!!] x\n   User:   {}\n", "a");
  EXPECT_EQ(log.Records(),
            std::vector<std::string>{"2024/05/01 12:45:10 \n[!!! ALERT !!!] x\n   User:   a\n"});
}

// Outside text in a record (a directory, a sender, a subject, a path in an error) is
// shown with its control characters escaped, however it reaches the logger; printable
// UTF-8 and the service's own wording stay byte for byte.
TEST_F(LoggerTest, OutsideControlsAreEscaped) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"/home/acct/public_html", "/home/acct/public_html"},
      {"/home/acct/\x1b[2J\x1b[31mfake\x1b[0m", "/home/acct/\\x1b[2J\\x1b[31mfake\\x1b[0m"},
      {"/home/a\n2024/05/01 12:00:00 Report saved successfully.",
       "/home/a\\x0a2024/05/01 12:00:00 Report saved successfully."},
      {"cr\rbel\x07"
       "del\x7ftab\tnul" +
           std::string(1, '\0'),
       "cr\\x0dbel\\x07del\\x7ftab\\x09nul\\x00"},
      {"c1 \xc2\x9b"
       "31m \xc2\x85",
       "c1 \\u009b31m \\u0085"},
      {"bidi \xe2\x80\xae"
       "cod.exe \xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f \xd8\x9c",
       "bidi \\u202ecod.exe \\u2066x\\u2069 \\u200f \\u061c"},
      {"raw \x9b"
       "31m \xff",
       "raw \\x9b31m \\xff"},
      {"caf\xc3\xa9 \xf0\x9f\x93\xa7 \xe2\x80\x94 \\x1b as typed",
       "caf\xc3\xa9 \xf0\x9f\x93\xa7 \xe2\x80\x94 \\x1b as typed"},
  };
  for (const auto& c : cases) {
    testing::CapturedLog log;
    log.logger.Printf("High Sent Rate per Minute {} {}\n", c.text, 8);
    log.logger.Println("High Sent Rate per Hour", c.text, 50);
    log.logger.Print("Error opening file: " + c.text);
    // One call, two records: the four calls of this loop therefore give five messages, and each
    // part is escaped on its own.
    log.logger.PrintTogether("first " + c.text, "second " + c.text);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"High Sent Rate per Minute " + c.shown + " 8\n",
                                        "High Sent Rate per Hour " + c.shown + " 50\n",
                                        "Error opening file: " + c.shown + "\n",
                                        "first " + c.shown + "\n", "second " + c.shown + "\n"}))
        << c.text;
  }
  // An argument's final line feed is escaped too; the format's is the record's end. A
  // whole message's final line feed ends the record whichever text brought it.
  testing::CapturedLog log;
  log.logger.Printf("Watching {} (Starting offset: {})...\n", "/var/log/x\n", 7);
  log.logger.Print("Error: /var/log/x\n");
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"Watching /var/log/x\\x0a (Starting offset: 7)...\n",
                                      "Error: /var/log/x\n"}));
}

TEST_F(LoggerTest, PrintlnJoinsOperandsWithSpaces) {
  testing::CapturedLog log;
  // An empty operand keeps the separators on both sides, hence the two spaces before 50.
  log.logger.Println("High Sent Rate per Hour", "", 50);
  log.logger.Println("Error opening file:", "open x: no such file or directory");
  log.logger.Printf("🗑️ Cleanup: Removed {} inactive senders. Active: {}\n", 2, 3);
  std::vector<std::string> want = {
      "High Sent Rate per Hour  50\n",
      "Error opening file: open x: no such file or directory\n",
      "🗑️ Cleanup: Removed 2 inactive senders. Active: 3\n",
  };
  EXPECT_EQ(log.Messages(), want);
}

TEST_F(LoggerTest, UsesLocalTime) {
  // 12:45:10 UTC plus 5:30 is 18:15:10. The fixture puts UTC back before the next test.
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30, no daylight saving
  tzset();
  testing::CapturedLog log;
  log.logger.Print("x");
  EXPECT_EQ(log.Records()[0], "2024/05/01 18:15:10 x\n");
}

TEST_F(LoggerTest, OpenFileAppendsWithMode0644AndNeverCreatesTheDirectory) {
  testing::TempDir tmp("mw-log");
  std::filesystem::path dir = std::filesystem::path(tmp.path()) / "logs";
  testing::CapturedLog log;

  Status missing = log.logger.OpenFile((dir / "mwdosm.log").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos)
      << missing.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir));
  // A failed OpenFile must leave the logger writing where it wrote before, so this record still
  // reaches the capture.
  log.logger.Print("still on the first writer");
  EXPECT_EQ(log.Records().size(), 1u);

  std::filesystem::create_directories(dir);
  std::string path = (dir / "mwdosm.log").string();
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::write(fd, "old\n", 4), 4);
    ::close(fd);
  }
  std::filesystem::remove(path);
  // The umask takes bits away from a new file's mode: 022 leaves 0644 whole, while 077 would cut
  // it to 0600. It applies to the whole process, so the old value is put back right after the
  // open.
  mode_t old = umask(022);
  ASSERT_TRUE(log.logger.OpenFile(path).ok());
  umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  log.logger.Print("first");

  // A second logger opens the same path while the first still has it. The first record must
  // survive this, which shows that opening appends and does not truncate.
  testing::CapturedLog second;
  ASSERT_TRUE(second.logger.OpenFile(path).ok());
  second.logger.Print("second");
  // A count of 2 gives two complete records, each with its own stamp, and a count of 0 writes
  // nothing.
  second.logger.PrintRepeated(Severity::kInfo, "again\x1b\n", 2);  // escaped like any record
  second.logger.PrintRepeated(Severity::kInfo, "never", 0);
  EXPECT_EQ(ReadWholeFile(path).value(),
            "2024/05/01 12:45:10 first\n2024/05/01 12:45:10 second\n"
            "2024/05/01 12:45:10 again\\x1b\n2024/05/01 12:45:10 again\\x1b\n");
  // The one record here is the one printed before the successful OpenFile.
  EXPECT_EQ(log.Records().size(), 1u);  // nothing more went to the first writer
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  testing::CapturedLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      // The format has no final line feed, so the logger adds one: each record holds two, one
      // inside and one at its end. A record torn by another thread would break that count. `t` is
      // captured by value because the loop goes on changing it.
      for (int i = 0; i < 200; ++i) log.logger.Printf("task {} line {}\nsecond line {}", t, i, i);
    });
  }
  // The threads use `log` by reference, so all must finish before its records are read: 4 threads
  // times 200 records make 800.
  for (auto& th : threads) th.join();
  auto records = log.Records();
  ASSERT_EQ(records.size(), 800u);
  for (const std::string& r : records) {
    ASSERT_EQ(std::count(r.begin(), r.end(), '\n'), 2) << r;
  }
}

// The severities the observer was shown, in record order.
class SeverityRecorder final : public RecordObserver {
 public:
  void OnRecord(Severity severity, std::string_view) override { seen.push_back(severity); }
  std::vector<Severity> seen;
};

// A record's severity goes to the observer and never into the file: each call writes the
// same bytes at every severity as without one, and a call without one is info.
TEST_F(LoggerTest, SeverityReachesTheObserverNeverTheFile) {
  // Both branches must make the same calls with the same arguments, since their output is compared
  // with one list. The four calls yield five records, as PrintTogether writes two.
  const auto write_all = [](Logger& logger, std::optional<Severity> s) {
    if (s) {
      logger.Printf(*s, "Action failed on {} {} (row {}): {}", "local_script", "/home/a\x1b", 3,
                    "hold failed: exim -Mvh: exit 1");
      logger.Println(*s, "Error opening file:", "open x: no such file");
      logger.PrintTogether(*s, "[!!! ALERT !!!] x\n", "detail");
      logger.Print(*s, "Report saved successfully.\n");
    } else {
      logger.Printf("Action failed on {} {} (row {}): {}", "local_script", "/home/a\x1b", 3,
                    "hold failed: exim -Mvh: exit 1");
      logger.Println("Error opening file:", "open x: no such file");
      logger.PrintTogether("[!!! ALERT !!!] x\n", "detail");
      logger.Print("Report saved successfully.\n");
    }
  };
  const std::vector<std::string> want = {
      "2024/05/01 12:45:10 Action failed on local_script /home/a\\x1b (row 3): hold failed: "
      "exim -Mvh: exit 1\n",
      "2024/05/01 12:45:10 Error opening file: open x: no such file\n",
      "2024/05/01 12:45:10 [!!! ALERT !!!] x\n",
      "2024/05/01 12:45:10 detail\n",
      "2024/05/01 12:45:10 Report saved successfully.\n",
  };
  for (std::optional<Severity> s : std::initializer_list<std::optional<Severity>>{
           std::nullopt, Severity::kError, Severity::kWarning, Severity::kNotice, Severity::kInfo,
           Severity::kDebug}) {
    // -1 in a failure's trace marks the calls made without a severity.
    SCOPED_TRACE(s ? static_cast<int>(*s) : -1);
    testing::CapturedLog log;
    SeverityRecorder observer;
    log.logger.SetObserver(&observer);
    write_all(log.logger, s);
    EXPECT_EQ(log.Records(), want);
    // The observer is told once per record, not once per call, so both parts of PrintTogether
    // count and five entries are expected.
    EXPECT_EQ(observer.seen, std::vector<Severity>(want.size(), s.value_or(Severity::kInfo)));
  }
}

TEST_F(LoggerTest, FatalWritesTheRecordAtErrorAndExitsWithStatusOne) {
  // Shows the severity on standard error after the record.
  class Announcer final : public RecordObserver {
   public:
    void OnRecord(Severity severity, std::string_view) override {
      // Written straight to descriptor 2, the same one the logger uses, with no buffer between, so
      // the order on standard error is the order of the calls. The `!` is there because a cast to
      // void alone does not quiet GCC's warning about an unused result.
      const std::string text = "severity " + std::to_string(static_cast<int>(severity)) + "\n";
      (void)!::write(2, text.data(), text.size());
    }
  };
  // The statement runs in a child process, whose exit status and standard error are then checked.
  // The pattern may match anywhere in that output, so the stamp of the real clock does not matter.
  // It requires the observer's line directly after the record, which also shows that the observer
  // is called before the exit.
  EXPECT_EXIT(
      {
        FdLogWriter err(2);
        SystemClock clock;
        Logger logger(clock, err);
        Announcer announcer;
        logger.SetObserver(&announcer);
        logger.Fatal("Fatal Error: could not find exim log file in standard locations");
      },
      ::testing::ExitedWithCode(1),
      "Fatal Error: could not find exim log file in standard locations\nseverity 3\n");
}

}  // namespace
}  // namespace mw
