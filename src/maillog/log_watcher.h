// The log follower: follows the Exim main log like a tail and hands every appended
// line to a LineSink.
//
// Rotation. The follower keeps the followed file open and watches it and its directory.
// It switches to another file only when a file with a different identity (device and
// inode) appears at the path: when the followed file is moved away, when a file is
// created or moved to the path, or after an event-queue overflow. Before switching it
// reads the old file to its end; the new file is then read from its start. The old
// file stays open and watched beside the new one: Exim processes that opened it before
// the rotation go on appending to it for a while, and those lines are handed over as
// they arrive (interleaved with the new file's by arrival; each file's own lines stay in
// their order). A rotated file is closed once it has not grown for kRotatedQuietPeriod
// on the clock. Closing for writing (IN_CLOSE_WRITE) is no sign of the end: every Exim
// process opens and closes the log on its own, so one close says nothing of the others.
// While no file is at the path (moved away or deleted, not yet recreated) the old file
// is still followed.
// A path that is a symbolic link (/var/log/exim_mainlog -> exim4/mainlog) is followed
// through it: the directory of the link's target is watched too, so that a rotation
// there (the target moved away, a new one created) is seen as well as a new link.
// Truncation in place (copytruncate) is seen as a size below the offset and restarts
// reading at 0.
//
// Restart. Without a resume point the follower starts at the file's end. With one (the
// identity and offset saved by the last run) it starts at the saved offset when the
// file at the path is that file and not shorter than the offset; when the file at the
// path is another one, the saved file is looked for among the rotated names beside it
// (<log>.1, <log>-20240501, ...) and its rest is read first, then the new file from its
// start. What is unread at the start is bounded by kCatchUpLimitBytes; the oldest part
// beyond it is skipped, with one record saying how much.
//
// Dated logs. With FollowDated the path is the newest file of a pattern such as
// /var/log/exim/mainlog-%D. Exim creates the next date's file when it first writes after
// midnight: when a later file of the pattern appears in the directory (or is found when
// the local date changes, or after an overflow), the follower moves on to it exactly as
// after a rotation: the previous file is read to its end and kept open beside the new one
// until quiet for kRotatedQuietPeriod, and the new one is read from its start. A restart
// finds the saved file among the pattern's files by identity and reads its rest, and that
// of every later file before the newest, first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "maillog/dated_log_path.h"
#include "maillog/line_sink.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/notifier.h"

namespace mw {

// A line is handed over when it has at most kMaxLineBytes - 1 bytes before its line feed;
// a longer one is dropped whole, up to and including its line feed.
inline constexpr int64_t kMaxLineBytes = 65536;

// A read that starts with more unread bytes than this is a catch-up read (LineSink::
// BeginRead): a reader that keeps up finds a few writes of Exim's at a time.
inline constexpr int64_t kCatchUpReadBytes = int64_t{64} << 10;

// A rotated file that has not grown for this long is taken as done and closed.
inline constexpr std::chrono::seconds kRotatedQuietPeriod{60};

// At most this many unread bytes are read when the follower resumes after a restart.
inline constexpr int64_t kCatchUpLimitBytes = int64_t{64} << 20;

// Where a run stopped reading: the identity of the followed file and the offset of the
// next read in it.
struct ResumePoint {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t offset = 0;
};

inline constexpr char kTruncatedMessage[] = "File truncated! Resetting offset to 0.\n";

struct FollowerParts {
  Logger& logger;
  LineSink& sink;
  FileSystem& files;
  LogWriter& standardOutput;  // receives the truncation message
  const Clock& clock;         // measures how long rotated files have been quiet
};

class LogWatcher {
 public:
  // NewLogWatcher: the start offset is the file's size, or 0 when it has no status.
  LogWatcher(std::string path, FollowerParts parts);
  LogWatcher(const LogWatcher&) = delete;
  LogWatcher& operator=(const LogWatcher&) = delete;

  // Takes the notifier, adds the watches, opens the file and writes the "Watching"
  // record; the owner then runs HandleNotifications in a loop. Errors carry the texts of
  // the fatal records.
  // With a resume point (ResumeFrom), the unread lines are read before it returns.
  Status SetUp(std::unique_ptr<Notifier> notifier);
  // Before SetUp: start where the last run stopped instead of at the file's end.
  void ResumeFrom(const ResumePoint& point) { resume_ = point; }
  // Before SetUp: the path given to the constructor is the newest file of `dated` (or
  // today's name when there is none), and later files of it are followed as they appear.
  void FollowDated(DatedLogPath dated);
  // Before SetUp: another catch-up bound than kCatchUpLimitBytes.
  void SetCatchUpLimit(int64_t bytes) { catch_up_limit_ = bytes; }
  // Waits up to timeout_ms for notifications and handles them in order, then closes the
  // rotated files that have been quiet long enough. While rotated files are open the wait
  // ends by the time the first of them is due; for a dated log it ends at local midnight
  // too, when the date is looked at. Returns how many notifications were
  // handled (0 when the time ran out), or -1 when the stream has ended.
  int HandleNotifications(int timeout_ms);
  // Handles one notification.
  void HandleEvent(const NotifyEvent& event);

  // The read step: reads what was appended to the followed file since LastOffset.
  void processNewData();

  // While `*stop` is true a read step ends after the lines of the chunk in hand (their
  // handling finished), leaving the rest unread. Null: read steps always run to the end.
  void SetStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }

  // The followed path; for a dated log, the file of the pattern followed now.
  const std::string& FilePath() const { return file_path_; }
  int64_t LastOffset() const { return last_offset_; }
  // The followed file and LastOffset; nullopt while no file is open.
  std::optional<ResumePoint> Position() const;
  // How many rotated files are still open and read.
  size_t RotatedFilesOpen() const { return rotated_.size(); }

 private:
  // A file moved away from the path that may still be written to.
  struct Rotated {
    std::unique_ptr<ReadableFile> file;
    int64_t offset = 0;
    bool skipping = false;
    int wd = -1;
    MonoTime lastGrowth;
  };
  // Reads `file` from `offset` to its end and hands its finished lines over; a file
  // shorter than `offset` is read from 0 after the truncation message. An unfinished last
  // line stays unread (`offset` at its start) unless `flush`.
  void readFile(ReadableFile& file, int64_t& offset, bool& skipping, bool flush = false);
  // Reads the rotated file; true when it had grown.
  bool readRotated(Rotated& r);
  void closeQuietRotated();
  // SetUp's part with a resume point: chooses the start offsets, then reads.
  void resume(const ResumePoint& point);
  // Reads `file_` from last_offset_ to its end and hands the lines over.
  void readFollowed();
  // Switches to the file now at the path when it is another file than the followed one.
  // The record written is the rotation record, or `switchRecord` when given.
  void followPath(const std::string& kindText, const LogMessage* switchRecord = nullptr);
  // Keeps the file at `path` open and read from `offset` as a rotated file; with `point`,
  // only when it is that file. True when it was added.
  bool keepReading(const std::string& path, int64_t offset, const ResumePoint* point);
  // Dated logs: the resume step when the saved file is not the newest one.
  void resumeDated(const ResumePoint& point);
  // Dated logs: moves on to the newest file of the pattern when it is a later one.
  void followNewest();
  // Dated logs: looks for a later file when the local date has changed.
  void checkDate();
  // Dated logs: follows `name` in the directory, a later file of the pattern (or the
  // awaited first one).
  void switchTo(const std::string& name);
  void emitLine(const char* data, size_t size);
  // Watches the directory of the path's resolved target when the path is a symbolic
  // link into another directory or name.
  void watchTarget();

  std::string file_path_;  // changes only for a dated log
  std::string dir_;
  std::string base_;
  int64_t last_offset_ = 0;
  // Inside a line of kMaxLineBytes or more, whose rest up to its line feed is dropped.
  bool skipping_ = false;
  FollowerParts parts_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<ReadableFile> file_;  // the followed file; null until opened
  FileInfo file_info_;                  // identity of file_
  int file_wd_ = -1;
  int dir_wd_ = -1;
  std::string target_base_;  // name of the link's target in its directory; empty: no link
  int target_dir_wd_ = -1;
  const std::atomic<bool>* stop_ = nullptr;
  std::unique_ptr<char[]> buf_;
  std::vector<Rotated> rotated_;
  std::optional<ResumePoint> resume_;
  bool resuming_ = false;  // inside the resume step: every read is a catch-up read
  int64_t catch_up_limit_ = kCatchUpLimitBytes;
  std::optional<DatedLogPath> dated_;
  int date_ = 0;  // dated logs: the local date (YYYYMMDD) when it was last looked at
};

// Returns the first of the candidate paths that has a status (any kind of file), or
// "could not find exim log file in standard locations".
template <typename Paths>
Result<std::string> GetEximLogPath(FileSystem& files, const Paths& candidates) {
  for (const auto& p : candidates) {
    std::string path(p);
    if (files.Stat(path).ok()) return path;
  }
  return Error("could not find exim log file in standard locations");
}

}  // namespace mw
