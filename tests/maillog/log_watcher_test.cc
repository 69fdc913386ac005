#include "maillog/log_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/capture_log.h"
#include "support/fake_clock.h"
#include "support/parser_recorders.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

namespace fs = std::filesystem;

// Fails opening (and optionally positioning) while told to; otherwise the real files.
class SwitchableFileSystem final : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& path) override { return RealFileSystem().Stat(path); }
  Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) override {
    if (failOpen) return Error("open " + path + ": permission denied");
    Result<std::unique_ptr<ReadableFile>> f = RealFileSystem().OpenRead(path);
    if (!f.ok()) return f;
    return std::unique_ptr<ReadableFile>(std::make_unique<File>(std::move(f).value(), failSeek));
  }
  bool failOpen = false;
  bool failSeek = false;

 private:
  class File final : public ReadableFile {
   public:
    File(std::unique_ptr<ReadableFile> real, bool& failSeek)
        : real_(std::move(real)), failSeek_(failSeek) {}
    Result<FileInfo> Stat() override { return real_->Stat(); }
    Status Seek(int64_t offset) override {
      if (failSeek_) return Error("seek: invalid argument");
      return real_->Seek(offset);
    }
    Result<size_t> Read(char* buf, size_t size) override { return real_->Read(buf, size); }
    std::string SelfPath() const override { return real_->SelfPath(); }

   private:
    std::unique_ptr<ReadableFile> real_;
    bool& failSeek_;
  };
};

class LogWatcherTest : public ::testing::Test {
 protected:
  static void Append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
  }
  void Append(const std::string& text) { Append(path_, text); }

  // Creates the follower on the log as it is now and sets it up with real inotify.
  void Follow(FileSystem& files = RealFileSystem()) {
    watcher_ = std::make_unique<LogWatcher>(
        path_, FollowerParts{log_.logger, sink_, files, stdout_, clock_});
    Result<std::unique_ptr<Notifier>> n = NewInotify();
    ASSERT_TRUE(n.ok());
    Status s = watcher_->SetUp(std::move(n).value());
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // Handles every notification queued so far. Changes to files are queued by the
  // kernel before the changing call returns, so nothing is waited for.
  void Pump() {
    int n;
    while ((n = watcher_->HandleNotifications(0)) > 0) {
    }
    ASSERT_EQ(n, 0);
  }

  std::vector<std::string> Stdout() const { return stdout_.records(); }

  std::string RotationRecord(const std::string& kind) {
    return "File was likely rotated (Event: " + kind + "). Re-adding watch on " + path_ + "...\n";
  }

  testing::TempDir tmp_{"mw-follow"};
  const std::string dir_ = tmp_.path();
  const std::string path_ = dir_ + "/exim_mainlog";
  testing::CapturedLog log_;
  testing::LineRecorder sink_;
  testing::CapturingWriter stdout_;
  testing::FakeClock clock_;
  std::unique_ptr<LogWatcher> watcher_;
};

TEST_F(LogWatcherTest, OldLinesAreSkippedAndAppendedOnesHandedOver) {
  Append(std::string(999, 'o') + "\n");
  Follow();
  EXPECT_EQ(watcher_->LastOffset(), 1000);
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{"Watching " + path_ + " (Starting offset: 1000)...\n"});
  Append("first\nsecond\n");
  Pump();
  EXPECT_EQ(sink_.Take(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(watcher_->LastOffset(), 1013);
  // Nothing new: a read step reads nothing, prints nothing, keeps the offset.
  watcher_->processNewData();
  EXPECT_TRUE(sink_.Take().empty());
  EXPECT_EQ(watcher_->LastOffset(), 1013);
  EXPECT_TRUE(Stdout().empty());
}

TEST_F(LogWatcherTest, LineSplitting) {
  const std::string l65535(65535, 'a');
  const std::string l65536(65536, 'b');
  const std::string l70000(70000, 'c');
  struct Case {
    const char* name;
    std::vector<std::string> writes;              // one read step after each
    std::vector<std::vector<std::string>> lines;  // lines of each step
    std::vector<int64_t> offsets;                 // offset after each step, from 0
  } cases[] = {
      {"crlf", {"a\r\nb\r\r\nc\rd\n"}, {{"a", "b\r", "c\rd"}}, {11}},
      {"empty lines", {"\n\r\nx\n\n"}, {{"", "", "x", ""}}, {6}},
      // A line its writer has not finished is read whole once its line feed has come.
      {"partial line then its rest",
       {"abc", "def\nghi\r", "\n"},
       {{}, {"abcdef"}, {"ghi"}},
       {0, 7, 12}},
      {"65535 bytes", {l65535 + "\n"}, {{l65535}}, {65536}},
      {"65535 bytes crlf", {l65535.substr(1) + "\r\n"}, {{l65535.substr(1)}}, {65536}},
      // An overlong line is dropped whole, its tail included, and the lines after it
      // follow in the same step.
      {"65536 bytes: dropped",
       {"x\n" + l65536 + "\ny\n", "z\n"},
       {{"x", "y"}, {"z"}},
       {2 + 65537 + 2, 2 + 65537 + 4}},
      {"70000 bytes", {l70000 + "\nt\n", "u\n"}, {{"t"}, {"u"}}, {70003, 70005}},
      {"65536-byte fragment at the end, its rest later",
       {l65536, " cwd=/home/evil\nnext\n"},
       {{}, {"next"}},
       {65536, 65536 + 21}},
      {"a line over many read buffers",
       {std::string(1'000'000, 'd') + " cwd=/home/evil\nafter\n"},
       {{"after"}},
       {1'000'000 + 16 + 6}},
      {"65535-byte fragment at the end", {l65535, "\n"}, {{}, {l65535}}, {0, 65536}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    Append("");
    Follow();
    for (size_t i = 0; i < c.writes.size(); ++i) {
      Append(c.writes[i]);
      watcher_->processNewData();
      EXPECT_EQ(sink_.Take(), c.lines[i]) << "step " << i;
      EXPECT_EQ(watcher_->LastOffset(), c.offsets[i]) << "step " << i;
    }
  }
}

TEST_F(LogWatcherTest, LargeWriteAcrossManyReadBuffers) {
  Append("");
  Follow();
  std::string text;
  std::vector<std::string> expected;
  for (size_t i = 0; i < 20000; ++i) {
    expected.push_back("line " + std::to_string(i) + " " + std::string(i % 300, 'x'));
    text += expected.back() + (i % 3 ? "\n" : "\r\n");
  }
  Append(text);
  Pump();
  EXPECT_EQ(sink_.Take(), expected);
  EXPECT_EQ(watcher_->LastOffset(), static_cast<int64_t>(text.size()));
}

TEST_F(LogWatcherTest, TruncationInPlaceRestartsAtZero) {
  Append("old 1\nold 2\n");
  Follow();
  Append("new 1\n");
  Pump();
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  Pump();
  EXPECT_EQ(Stdout(), std::vector<std::string>{"File truncated! Resetting offset to 0.\n"});
  EXPECT_EQ(watcher_->LastOffset(), 0);
  Append("after\n");
  Pump();
  EXPECT_EQ(sink_.Take(), (std::vector<std::string>{"new 1", "after"}));
  EXPECT_EQ(Stdout().size(), 1u);
  EXPECT_EQ(log_.Messages().size(), 1u);  // only the Watching record
}

TEST_F(LogWatcherTest, AttributeChangesDoNothing) {
  Append("x\n");
  Follow();
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  struct timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  Pump();
  EXPECT_TRUE(sink_.lines.empty());
  EXPECT_EQ(log_.Messages().size(), 1u);
  EXPECT_TRUE(Stdout().empty());
}

// Rotation cases: each ends with every line appended to either file handed over once,
// in order, and the new file followed from its start.
TEST_F(LogWatcherTest, MovedAwayWithNewFileAlreadyLargerThanOldOffset) {
  Append(std::string(99, 'o') + "\n");
  Follow();
  Append("before\n");
  Pump();
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  Append(path_ + ".1", "late old\n");
  std::string fresh;
  for (int i = 0; i < 30; ++i) fresh += "new " + std::to_string(i) + "\n";
  Append(fresh);  // larger than the old offset of 107 bytes
  Pump();
  std::vector<std::string> expected = {"before", "late old"};
  for (int i = 0; i < 30; ++i) expected.push_back("new " + std::to_string(i));
  EXPECT_EQ(sink_.Take(), expected);
  EXPECT_EQ(log_.Messages().back(), RotationRecord("RENAME"));
  EXPECT_TRUE(Stdout().empty());
  Append("next\n");
  Append(path_ + ".1", "late again\n");  // the old file is still read beside the new one
  Pump();
  EXPECT_EQ(sink_.Take(), (std::vector<std::string>{"next", "late again"}));
  EXPECT_EQ(watcher_->LastOffset(), static_cast<int64_t>(fresh.size() + 5));
}

TEST_F(LogWatcherTest, MovedAwayThenCreatedLater) {
  Append("old\n");
  Follow();
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  Pump();
  // No file at the path yet: the moved file is still followed, no record yet.
  EXPECT_EQ(log_.Messages().size(), 1u);
  Append(path_ + ".1", "still old\n");
  Pump();
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"still old"});
  Append(path_ + ".1", "last old\n");
  Append("first new\n");
  Pump();
  EXPECT_EQ(sink_.Take(), (std::vector<std::string>{"last old", "first new"}));
  EXPECT_EQ(log_.Messages().back(), RotationRecord("CREATE"));
  EXPECT_EQ(log_.Messages().size(), 2u);
}

// The path is a link into another directory (/var/log/exim_mainlog -> exim4/mainlog):
// rotations happen in the target's directory, where the link's own directory sees
// nothing. Each case rotates three times with no line lost.
TEST_F(LogWatcherTest, SymlinkedLogRotatedInTheTargetDirectory) {
  struct Case {
    const char* name;
    bool create_before_pump;  // logrotate's create: the new file is there at once
  } cases[] = {{"moved, created after the move was noticed", false},
               {"moved and created at once", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp("mw-follow-link");
    const std::string target_dir = tmp.path() + "/exim4";
    const std::string target = target_dir + "/mainlog";
    const std::string link = tmp.path() + "/exim_mainlog";
    fs::create_directory(target_dir);
    Append(target, "old\n");
    fs::create_symlink("exim4/mainlog", link);
    testing::CapturedLog log;
    testing::LineRecorder sink;
    testing::CapturingWriter out;
    testing::FakeClock clock;
    LogWatcher w(link, FollowerParts{log.logger, sink, RealFileSystem(), out, clock});
    Result<std::unique_ptr<Notifier>> n = NewInotify();
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE(w.SetUp(std::move(n).value()).ok());
    auto pump = [&] {
      while (w.HandleNotifications(0) > 0) {
      }
    };
    std::vector<std::string> want;
    for (int round = 1; round <= 3; ++round) {
      const std::string before = "before rotation " + std::to_string(round);
      const std::string after = "after rotation " + std::to_string(round);
      Append(target, before + "\n");
      ASSERT_EQ(::rename(target.c_str(), (target + "." + std::to_string(round)).c_str()), 0);
      if (c.create_before_pump) Append(target, "");
      pump();
      if (!c.create_before_pump) Append(target, "");
      Append(target, after + "\n");
      pump();
      want.push_back(before);
      want.push_back(after);
      EXPECT_EQ(sink.lines, want) << "round " << round;
    }
    EXPECT_EQ(log.Messages().size(), 4u);  // the Watching record and one per rotation
  }
}

// A stop request ends a read step after the chunk in hand: every line handed over is
// whole, and the offset is where the next unread line starts.
TEST_F(LogWatcherTest, StopFlagEndsTheReadStepBetweenChunks) {
  Append("");
  Follow();
  std::atomic<bool> stop{true};
  watcher_->SetStopFlag(&stop);
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i) + "\n";  // ~500 KB
  Append(text);
  watcher_->processNewData();
  const std::vector<std::string> lines = sink_.Take();
  ASSERT_FALSE(lines.empty());
  ASSERT_LT(lines.size(), 40000u);
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i));
  int64_t consumed = 0;
  for (const std::string& l : lines) consumed += static_cast<int64_t>(l.size()) + 1;
  EXPECT_EQ(watcher_->LastOffset(), consumed);
  stop = false;
  watcher_->processNewData();
  EXPECT_EQ(sink_.Take().size(), 40000u - lines.size());
}

TEST_F(LogWatcherTest, DeletedThenRecreated) {
  Append("old\n");
  Follow();
  int writer = ::open(path_.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::write(writer, "to deleted\n", 11), 11);
  Pump();
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"to deleted"});
  ASSERT_EQ(::write(writer, "last deleted\n", 13), 13);
  ::close(writer);
  Append("recreated\n");
  Pump();
  EXPECT_EQ(sink_.Take(), (std::vector<std::string>{"last deleted", "recreated"}));
  EXPECT_EQ(log_.Messages().back(), RotationRecord("CREATE"));
  Append("more\n");
  Pump();
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"more"});
}

TEST_F(LogWatcherTest, FileMovedOntoThePath) {
  Append("old\n");
  Follow();
  Append(dir_ + "/staged", "staged 1\nstaged 2\n");
  ASSERT_EQ(::rename((dir_ + "/staged").c_str(), path_.c_str()), 0);
  Pump();
  EXPECT_EQ(sink_.Take(), (std::vector<std::string>{"staged 1", "staged 2"}));
  EXPECT_EQ(log_.Messages().back(), RotationRecord("MOVED_TO"));
}

// A FIFO at the log path is never opened for reading (that would wait for a writer for
// good): each read step gives the open error, and a regular file put in its place is
// followed from its start.
TEST_F(LogWatcherTest, FifoAtThePathIsNotFollowed) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  Follow();
  const std::string open_error =
      "Error opening file: open " + path_ + ": not a regular file (fifo)\n";
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{
                                 open_error, "Watching " + path_ + " (Starting offset: 0)...\n"}));
  // A write into the FIFO is a write notification like any other.
  int fifo = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  ASSERT_EQ(::write(fifo, "into fifo\n", 10), 10);
  Pump();
  ::close(fifo);
  EXPECT_EQ(log_.Messages().back(), open_error);
  EXPECT_TRUE(sink_.Take().empty());

  ASSERT_EQ(::unlink(path_.c_str()), 0);
  Append("regular\n");
  Pump();
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"regular"});
  EXPECT_EQ(log_.Messages().back(), RotationRecord("CREATE"));
}

// When the kernel's queue overflows, the notifications of writes and of a rotation may
// be lost; the overflow itself leads to a read step and a look at the path.
TEST_F(LogWatcherTest, QueueOverflowLosesNoLines) {
  Append("old\n");
  Follow();
  int max_events = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
  // Directory entries created under other names fill the queue.
  for (int i = 0; i <= max_events; ++i) {
    int fd = ::open((dir_ + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Append("lost event 1\n");
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  Append(path_ + ".1", "lost event 2\n");
  Append("in new file\n");
  Pump();
  EXPECT_EQ(sink_.Take(),
            (std::vector<std::string>{"lost event 1", "lost event 2", "in new file"}));
  EXPECT_EQ(log_.Messages().back(), RotationRecord("Q_OVERFLOW"));
  Append("after\n");
  Pump();
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"after"});
}

TEST_F(LogWatcherTest, OpenAndSeekFailuresKeepTheOffset) {
  Append("old\n");
  SwitchableFileSystem files;
  files.failOpen = true;
  Follow(files);
  const std::string open_error = "Error opening file: open " + path_ + ": permission denied\n";
  EXPECT_EQ(log_.Messages().front(), open_error);
  Append("a\n");
  Pump();
  EXPECT_EQ(log_.Messages().back(), open_error);
  EXPECT_EQ(watcher_->LastOffset(), 4);
  files.failOpen = false;
  files.failSeek = true;
  Append("b\n");
  Pump();
  EXPECT_EQ(log_.Messages().back(), "Seek error: seek: invalid argument\n");
  EXPECT_EQ(watcher_->LastOffset(), 4);
  files.failSeek = false;
  Append("c\n");
  Pump();
  EXPECT_EQ(sink_.Take(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(LogWatcherTest, SetUpFailsWithoutAFile) {
  watcher_ = std::make_unique<LogWatcher>(
      path_, FollowerParts{log_.logger, sink_, RealFileSystem(), stdout_, clock_});
  EXPECT_EQ(watcher_->LastOffset(), 0);
  Result<std::unique_ptr<Notifier>> n = NewInotify();
  ASSERT_TRUE(n.ok());
  Status s = watcher_->SetUp(std::move(n).value());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "Error adding file:inotify_add_watch " + path_ + ": no such file or directory");
}

// logrotate's create: the log is renamed and a new one created at once, while writers
// that opened the old file go on appending to it. The old file is read beside the new
// one until it has been quiet for kRotatedQuietPeriod on the clock, over several
// rotations in a row.
TEST_F(LogWatcherTest, RotatedFilesAreReadUntilQuiet) {
  Append("old\n");
  Follow();
  std::vector<std::string> expected;
  for (int round = 1; round <= 3; ++round) {
    const std::string n = std::to_string(round);
    const std::string rotated = path_ + "." + n;
    ASSERT_EQ(::rename(path_.c_str(), rotated.c_str()), 0);
    Append("new " + n + "a\n");  // created at once
    Append(rotated, "late " + n + "a\n");
    Pump();
    Append(rotated, "late " + n + "b\n");
    Append("new " + n + "b\n");
    Pump();
    // Old lines first at the switch; later, by arrival.
    expected = {"late " + n + "a", "new " + n + "a", "late " + n + "b", "new " + n + "b"};
    EXPECT_EQ(sink_.Take(), expected) << "round " << round;
    EXPECT_EQ(watcher_->RotatedFilesOpen(), static_cast<size_t>(round));
  }
  // Still read up to the end of the quiet period; each growth starts it again.
  clock_.Advance(kRotatedQuietPeriod - std::chrono::seconds(1));
  // The last writer leaves a line unfinished: it waits for its line feed.
  Append(path_ + ".3", "late 3c\nunfinished");
  Pump();
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"late 3c"});
  EXPECT_EQ(watcher_->RotatedFilesOpen(), 3u);
  clock_.Advance(std::chrono::seconds(1));
  Pump();
  EXPECT_EQ(watcher_->RotatedFilesOpen(), 1u);  // .1 and .2 were quiet for the whole period
  clock_.Advance(kRotatedQuietPeriod);
  Pump();
  EXPECT_EQ(watcher_->RotatedFilesOpen(), 0u);
  // Its writers are done: the unfinished line is read as it is when the file is closed.
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"unfinished"});
  // Closed files are no longer read; the followed one is.
  Append(path_ + ".3", "too late\n");
  Append("current\n");
  Pump();
  EXPECT_EQ(sink_.Take(), std::vector<std::string>{"current"});
  EXPECT_EQ(log_.Messages().size(), 4u);  // Watching + three rotation records
  EXPECT_TRUE(Stdout().empty());
}

// A restart with the position the last run saved. Each case prepares the log as it was
// at the stop (identity and offset taken), changes it as happens while the service is
// stopped, and checks what the resumed follower hands over.
TEST_F(LogWatcherTest, ResumesWhereTheLastRunStopped) {
  struct Case {
    const char* name;
    // After the stop: what happens to the log (path_ names the log as it was).
    std::function<void(const std::string& log)> whileStopped;
    int64_t limit;
    std::vector<std::string> expected;
    std::string record;  // the record before "Watching"; empty: only "Watching"
  } cases[] = {
      {"same file, grown",
       [](const std::string& log) { Append(log, "s1\ns2\n"); },
       kCatchUpLimitBytes,
       {"s1", "s2"},
       "Resuming {log} at offset 10, where the last run stopped\n"},
      {"same file, shorter than the offset: truncated in place",
       [](const std::string& log) {
         ::truncate(log.c_str(), 0);
         Append(log, "t1\n");
       },
       kCatchUpLimitBytes,
       {"t1"},
       "{log} is shorter (3 bytes) than where the last run stopped (10): reading it from its "
       "start\n"},
      {"rotated to .1 and recreated",
       [](const std::string& log) {
         Append(log, "o1\n");
         ::rename(log.c_str(), (log + ".1").c_str());
         Append(log, "n1\nn2\n");
       },
       kCatchUpLimitBytes,
       {"o1", "n1", "n2"},
       "{log} was rotated while stopped: reading the rest of {log}.1 from offset 10, then "
       "{log} from its start\n"},
      {"rotated to a dated name, an older .1 beside it",
       [](const std::string& log) {
         Append(log + ".1", "older file\n");
         Append(log, "o1\n");
         ::rename(log.c_str(), (log + "-20240501").c_str());
         Append(log, "n1\n");
       },
       kCatchUpLimitBytes,
       {"o1", "n1"},
       "{log} was rotated while stopped: reading the rest of {log}-20240501 from offset 10, "
       "then {log} from its start\n"},
      // (Moved under a name that is no rotated name, so that the new file cannot get its
      // inode number.)
      {"rotated and the old file moved elsewhere",
       [](const std::string& log) {
         ::rename(log.c_str(), (log + "_archived").c_str());
         Append(log, "n1\n");
       },
       kCatchUpLimitBytes,
       {"n1"},
       "The file read when the last run stopped is neither at {log} nor under a rotated name "
       "beside it: reading {log} from its start\n"},
      {"catch-up limit: the oldest bytes skipped from a line start",
       [](const std::string& log) {
         Append(log, "o1\no2\no3\n");  // 9 bytes, 6 of them skipped
         ::rename(log.c_str(), (log + ".1").c_str());
         Append(log, "n1\nn2\n");
       },
       9,
       {"o3", "n1", "n2"},
       "{log} was rotated while stopped: reading the rest of {log}.1 from offset 10, then "
       "{log} from its start\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp("mw-resume");
    const std::string log = tmp.path() + "/exim_mainlog";
    Append(log, "123456789\n");
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    const ResumePoint saved{st.st_dev, st.st_ino, 10};
    c.whileStopped(log);

    testing::CapturedLog captured;
    testing::LineRecorder sink;
    testing::CapturingWriter out;
    LogWatcher w(log, FollowerParts{captured.logger, sink, RealFileSystem(), out, clock_});
    w.ResumeFrom(saved);
    w.SetCatchUpLimit(c.limit);
    Result<std::unique_ptr<Notifier>> n = NewInotify();
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE(w.SetUp(std::move(n).value()).ok());
    EXPECT_EQ(sink.lines, c.expected);
    std::string record = c.record;
    for (size_t at; (at = record.find("{log}")) != std::string::npos;) record.replace(at, 5, log);
    std::vector<std::string> records = captured.Messages();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0], record);
    EXPECT_EQ(records.back(), "Watching " + log + " (Starting offset: " +
                                  std::to_string(c.record.starts_with("Resuming") ? 10 : 0) +
                                  ")...\n");
    if (c.limit < kCatchUpLimitBytes) {
      EXPECT_EQ(records.size(), 3u);
      EXPECT_EQ(records[1],
                "Catch-up limit: skipped 6 bytes written while the service was stopped (at most "
                "9 bytes are read after a restart)\n");
    } else {
      EXPECT_EQ(records.size(), 2u);
    }
    // The position now names the file at the path, at its end.
    std::optional<ResumePoint> at = w.Position();
    ASSERT_TRUE(at.has_value());
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(at->ino, st.st_ino);
    EXPECT_EQ(at->offset, st.st_size);
    // A predecessor found under a rotated name stays open for writers still at it.
    if (fs::exists(log + ".1") && c.record.find(".1 from") != std::string::npos) {
      EXPECT_EQ(w.RotatedFilesOpen(), 1u);
      Append(log + ".1", "straggler\n");
      while (w.HandleNotifications(0) > 0) {
      }
      EXPECT_EQ(sink.lines.back(), "straggler");
    }
  }
}

TEST_F(LogWatcherTest, GetEximLogPathTakesTheFirstThatExists) {
  const std::string a = dir_ + "/a", b = dir_ + "/b", d = dir_ + "/d";
  fs::create_directory(d);
  Append(b, "");
  struct Case {
    std::vector<std::string> candidates;
    std::string want;  // empty: the error
  } cases[] = {
      {{a, b, d}, b},
      {{b, d}, b},
      {{d, b}, d},  // any kind of file counts
      {{a}, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> p = GetEximLogPath(RealFileSystem(), c.candidates);
    if (c.want.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().text(), "could not find exim log file in standard locations");
    } else {
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p.value(), c.want);
    }
  }
}

TEST(NotifyKindTextTest, Names) {
  EXPECT_EQ(NotifyKindText(IN_MOVE_SELF), "RENAME");
  EXPECT_EQ(NotifyKindText(IN_MODIFY), "MODIFY");
  EXPECT_EQ(NotifyKindText(IN_CREATE | IN_ISDIR), "CREATE|ISDIR");
  EXPECT_EQ(NotifyKindText(IN_Q_OVERFLOW), "Q_OVERFLOW");
}

}  // namespace
}  // namespace mw
