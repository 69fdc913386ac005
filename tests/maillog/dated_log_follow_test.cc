// The follower on a dated log (/var/log/exim/mainlog-%D): real files and inotify in a
// temporary directory, the date moved by the fake clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "maillog/dated_log_path.h"
#include "maillog/log_watcher.h"
#include "support/capture_log.h"
#include "support/fake_clock.h"
#include "support/parser_recorders.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

using std::chrono::milliseconds;

// The real inotify, never waiting: each wait's timeout is kept for the test, and the
// directory's events can be hidden, as a lost queue would lose them.
class NonWaitingNotifier final : public Notifier {
 public:
  explicit NonWaitingNotifier(std::unique_ptr<Notifier> real) : real_(std::move(real)) {}
  Result<int> AddWatch(const std::string& path, uint32_t mask) override {
    return real_->AddWatch(path, mask);
  }
  void RemoveWatch(int wd) override { real_->RemoveWatch(wd); }
  Result<std::vector<NotifyEvent>> Read(int timeout_ms) override {
    timeouts.push_back(timeout_ms);
    Result<std::vector<NotifyEvent>> events = real_->Read(0);
    if (!events.ok() || !hideDirectoryEvents) return events;
    std::erase_if(events.value(), [](const NotifyEvent& e) { return !e.name.empty(); });
    return events;
  }
  void Wake() override { real_->Wake(); }

  std::vector<int> timeouts;
  bool hideDirectoryEvents = false;

 private:
  std::unique_ptr<Notifier> real_;
};

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

class DatedLogFollowTest : public ::testing::Test {
 protected:
  std::string Path(int date) const { return pattern_.PathFor(date); }

  // Follows the newest file of the pattern, as the log monitor does.
  // `path`: the file followed first when the pattern has none.
  void Follow(const std::optional<ResumePoint>& resume = std::nullopt, std::string path = "") {
    Result<std::optional<std::string>> newest = pattern_.Newest(RealFileSystem());
    ASSERT_TRUE(newest.ok());
    if (newest.value()) path = *newest.value();
    ASSERT_FALSE(path.empty());
    watcher_ = std::make_unique<LogWatcher>(
        path, FollowerParts{log_.logger, sink_, RealFileSystem(), stdout_, clock_});
    watcher_->FollowDated(pattern_);
    if (resume) watcher_->ResumeFrom(*resume);
    Result<std::unique_ptr<Notifier>> real = NewInotify();
    ASSERT_TRUE(real.ok());
    auto notifier = std::make_unique<NonWaitingNotifier>(std::move(real).value());
    notifier_ = notifier.get();
    Status s = watcher_->SetUp(std::move(notifier));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  void Pump() {
    int n;
    while ((n = watcher_->HandleNotifications(0)) > 0) {
    }
    ASSERT_EQ(n, 0);
  }

  // Moves the clock (wall and monotonic) to the first instant of the next local day.
  void AdvanceToMidnight() {
    const WallTime wall = clock_.WallNow();
    clock_.Advance(StartOfNextLocalDay(wall).value() - wall);
  }

  testing::TempDir tmp_{"mw-dated-follow"};
  const DatedLogPath pattern_ = DatedLogPath::Parse(tmp_.path() + "/mainlog-%D").value();
  testing::FakeClock clock_;
  testing::CapturedLog log_;
  testing::LineRecorder sink_;
  testing::CapturingWriter stdout_;
  std::unique_ptr<LogWatcher> watcher_;
  NonWaitingNotifier* notifier_ = nullptr;
};

// Exim creates the new date's file with its first line after midnight; writers that
// opened the day before's file go on appending to it. Every line is handed over once,
// the old file's until it has been quiet for kRotatedQuietPeriod.
TEST_F(DatedLogFollowTest, MovesOnToTheNewDatesFileWithoutLosingLines) {
  const int today = LocalDateNumber(clock_.WallNow());
  Append(pattern_.PathFor(20000101), "an older day\n");
  Append(Path(today), "before the start\n");
  Follow();
  EXPECT_EQ(watcher_->FilePath(), Path(today));
  EXPECT_EQ(watcher_->LastOffset(), 17);
  Append(Path(today), "a1\n");
  Pump();
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"a1"});

  // No new date: nothing to wait for but local midnight, which ends the wait.
  const WallTime wall = clock_.WallNow();
  ASSERT_EQ(watcher_->HandleNotifications(-1), 0);
  EXPECT_EQ(notifier_->timeouts.back(),
            std::chrono::ceil<milliseconds>(StartOfNextLocalDay(wall).value() - wall).count());

  AdvanceToMidnight();
  const int tomorrow = LocalDateNumber(clock_.WallNow());
  ASSERT_GT(tomorrow, today);
  Append(Path(today), "late1\n");  // written just before midnight
  Pump();
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"late1"});
  EXPECT_EQ(watcher_->FilePath(), Path(today));  // the new file does not exist yet

  Append(Path(tomorrow), "b1\n");
  Append(Path(today), "late2\n");
  Pump();
  // The old file's rest at the switch, then the new one from its start.
  EXPECT_EQ(sink_.Take(), (std::vector<std::string>{"late2", "b1"}));
  EXPECT_EQ(watcher_->FilePath(), Path(tomorrow));
  EXPECT_EQ(log_.Messages().back(), "Exim moved on to " + Path(tomorrow) + " for a new date; " +
                                        Path(today) + " is read beside it until quiet\n");
  Append(Path(today), "late3\n");
  Append(Path(tomorrow), "b2\n");
  Pump();
  EXPECT_EQ(sink_.Take(), (std::vector<std::string>{"late3", "b2"}));

  // Names that are no later file of the pattern are not followed.
  Append(pattern_.PathFor(20000102), "restored\n");
  Append(Path(tomorrow) + ".gz", "compressed\n");
  Append(tmp_.path() + "/paniclog-" + std::to_string(tomorrow + 1), "panic\n");
  Pump();
  EXPECT_EQ(watcher_->FilePath(), Path(tomorrow));
  EXPECT_TRUE(sink_.Take().empty());

  EXPECT_EQ(watcher_->RotatedFilesOpen(), 1u);
  clock_.Advance(kRotatedQuietPeriod);
  Pump();
  EXPECT_EQ(watcher_->RotatedFilesOpen(), 0u);
  Append(Path(today), "too late\n");
  Append(Path(tomorrow), "b3\n");
  Pump();
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"b3"});
  struct stat st;
  ASSERT_EQ(::stat(Path(tomorrow).c_str(), &st), 0);
  EXPECT_EQ(watcher_->Position()->ino, st.st_ino);
  EXPECT_TRUE(stdout_.records().empty());
}

// Should the new file's creation go unseen, the date change finds it.
TEST_F(DatedLogFollowTest, TheDateChangeFindsANewFileWhoseCreationWentUnseen) {
  const int today = LocalDateNumber(clock_.WallNow());
  Append(Path(today), "x\n");
  Follow();
  notifier_->hideDirectoryEvents = true;
  AdvanceToMidnight();
  const int tomorrow = LocalDateNumber(clock_.WallNow());
  Append(Path(today), "late\n");
  Pump();
  EXPECT_EQ(watcher_->FilePath(), Path(today));  // looked at midnight: nothing yet
  Append(Path(tomorrow), "b1\n");
  Pump();
  EXPECT_EQ(watcher_->FilePath(), Path(today));  // the date is looked at once a day only
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"late"});

  clock_.Advance(std::chrono::hours(24));  // the day after: its file is not there
  Pump();
  EXPECT_EQ(watcher_->FilePath(), Path(tomorrow));
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"b1"});
}

// A restart after the date changed: the rest of the saved file, every later file before
// the newest whole, then the newest from its start.
TEST_F(DatedLogFollowTest, ResumesAcrossDateChanges) {
  Append(Path(20261214), "123456789\n");
  struct stat st;
  ASSERT_EQ(::stat(Path(20261214).c_str(), &st), 0);
  const ResumePoint saved{st.st_dev, st.st_ino, 10};
  Append(Path(20261213), "the day before\n");
  Append(Path(20261214), "o1\n");
  Append(Path(20261215), "m1\n");
  Append(Path(20261216), "n1\nn2\n");
  Follow(saved);
  EXPECT_EQ(sink_.Take(), (std::vector<std::string>{"o1", "m1", "n1", "n2"}));
  EXPECT_EQ(watcher_->FilePath(), Path(20261216));
  EXPECT_EQ(log_.Messages().front(), "The date changed while stopped: reading the rest of " +
                                         Path(20261214) + " from offset 10, then " +
                                         Path(20261215) + ", " + Path(20261216) +
                                         " from the start\n");
  // Both older files stay open for writers still at them.
  EXPECT_EQ(watcher_->RotatedFilesOpen(), 2u);
  Append(Path(20261214), "straggler\n");
  Pump();
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"straggler"});
}

TEST_F(DatedLogFollowTest, ResumeWithTheSavedFileGoneReadsTheNewestFromItsStart) {
  Append(Path(20261214), "123456789\n");
  struct stat st;
  ASSERT_EQ(::stat(Path(20261214).c_str(), &st), 0);
  const ResumePoint saved{st.st_dev, st.st_ino, 10};
  ASSERT_EQ(::rename(Path(20261214).c_str(), (tmp_.path() + "/archived").c_str()), 0);
  Append(Path(20261215), "n1\n");
  Follow(saved);
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"n1"});
  EXPECT_EQ(log_.Messages().front(),
            "The file read when the last run stopped is not among the "
            "files of " +
                pattern_.Pattern() + ": reading " + Path(20261215) + " from its start\n");
  EXPECT_EQ(watcher_->RotatedFilesOpen(), 0u);
}

// A pattern without any file yet (Exim set up for dated logs, nothing written since):
// the day's file is awaited and read from its start.
TEST_F(DatedLogFollowTest, TheFirstFileIsAwaited) {
  const int today = LocalDateNumber(clock_.WallNow());
  Follow(std::nullopt, Path(today));
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{"No file of " + pattern_.Pattern() + " yet: " + Path(today) +
                                          " is read from its start once Exim creates it\n",
                                      "Watching " + Path(today) + " (Starting offset: 0)...\n"}));
  EXPECT_FALSE(watcher_->Position().has_value());
  Append(Path(today), "first\nsecond\n");
  Pump();
  EXPECT_EQ(sink_.Take(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(log_.Messages().back(),
            "Exim created " + Path(today) + ": reading it from its start\n");
  Append(Path(today), "third\n");
  Pump();
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"third"});
  EXPECT_EQ(watcher_->Position()->offset, 19);
  EXPECT_EQ(watcher_->RotatedFilesOpen(), 0u);
}

}  // namespace
}  // namespace mw
