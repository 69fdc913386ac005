#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/files.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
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
      // A message that begins with a line feed leaves the stamp alone on its line.
      {"\n[!!! ALERT !!!] x\n   User:   a\n",
       "2024/05/01 12:45:10 \n[!!! ALERT !!!] x\n   User:   a\n"},
      {"two\n\n", "2024/05/01 12:45:10 two\n\n"},
  };
  for (const Case& c : cases) {
    testing::CapturedLog log;
    log.logger.Print(c.message);
    ASSERT_EQ(log.Records().size(), 1u) << c.message;
    EXPECT_EQ(log.Records()[0], c.record) << c.message;
  }
}

TEST_F(LoggerTest, PrintlnJoinsOperandsWithSpaces) {
  testing::CapturedLog log;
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
  mode_t old = umask(022);
  ASSERT_TRUE(log.logger.OpenFile(path).ok());
  umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  log.logger.Print("first");

  testing::CapturedLog second;
  ASSERT_TRUE(second.logger.OpenFile(path).ok());
  second.logger.Print("second");
  EXPECT_EQ(ReadWholeFile(path).value(), "2024/05/01 12:45:10 first\n2024/05/01 12:45:10 second\n");
  EXPECT_EQ(log.Records().size(), 1u);  // nothing more went to the first writer
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  testing::CapturedLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.logger.Printf("task {} line {}\nsecond line {}", t, i, i);
    });
  }
  for (auto& th : threads) th.join();
  auto records = log.Records();
  ASSERT_EQ(records.size(), 800u);
  for (const std::string& r : records) {
    ASSERT_EQ(std::count(r.begin(), r.end(), '\n'), 2) << r;
  }
}

TEST_F(LoggerTest, FatalWritesTheRecordAndExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        FdLogWriter err(2);
        SystemClock clock;
        Logger logger(clock, err);
        logger.Fatal("Fatal Error: could not find exim log file in standard locations");
      },
      ::testing::ExitedWithCode(1),
      "Fatal Error: could not find exim log file in standard locations");
}

}  // namespace
}  // namespace mw
