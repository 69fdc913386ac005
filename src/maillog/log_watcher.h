// The log follower: follows the Exim main log like a tail and hands every appended
// line to a LineSink.
//
// Rotation. The follower keeps the followed file open and watches it and its directory.
// It switches to another file only when a file with a different identity (device and
// inode) appears at the path: when the followed file is moved away, when a file is
// created or moved to the path, or after an event-queue overflow. Before switching it
// reads the old file to its end, so lines that the writer still appended to it are
// not lost; the new file is then read from its start. While no file is at the path
// (moved away or deleted, not yet recreated) the old file is still followed.
// A path that is a symbolic link (/var/log/exim_mainlog -> exim4/mainlog) is followed
// through it: the directory of the link's target is watched too, so that a rotation
// there (the target moved away, a new one created) is seen as well as a new link.
// Truncation in place (copytruncate) is seen as a size below the offset and restarts
// reading at 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "log/logger.h"
#include "maillog/line_sink.h"
#include "platform/file_system.h"
#include "platform/notifier.h"

namespace mw {

// A line is handed over when it has at most kMaxLineBytes - 1 bytes before its line feed;
// a longer one is dropped whole, up to and including its line feed.
inline constexpr int64_t kMaxLineBytes = 65536;

inline constexpr char kTruncatedMessage[] = "File truncated! Resetting offset to 0.\n";

struct FollowerParts {
  Logger& logger;
  LineSink& sink;
  FileSystem& files;
  LogWriter& standardOutput;  // receives the truncation message
};

class LogWatcher {
 public:
  // NewLogWatcher: the start offset is the file's size, or 0 when it has no status.
  LogWatcher(std::string path, FollowerParts parts);
  LogWatcher(const LogWatcher&) = delete;
  LogWatcher& operator=(const LogWatcher&) = delete;

  // Sets up the watches and runs the event loop on a task of its own; never returns.
  // `notifier` is the result of creating the notification instance.
  [[noreturn]] void Start(Result<std::unique_ptr<Notifier>> notifier);

  // Start's set-up without the loop: takes the notifier, adds the watches, opens the
  // file and writes the "Watching" record. Errors carry the texts of the fatal records.
  Status SetUp(std::unique_ptr<Notifier> notifier);
  // Waits up to timeout_ms for notifications and handles them in order. Returns how
  // many were handled (0 when the time ran out), or -1 when the stream has ended.
  int HandleNotifications(int timeout_ms);
  // Handles one notification.
  void HandleEvent(const NotifyEvent& event);

  // The read step: reads what was appended to the followed file since LastOffset.
  void processNewData();

  // While `*stop` is true a read step ends after the lines of the chunk in hand (their
  // handling finished), leaving the rest unread. Null: read steps always run to the end.
  void SetStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }

  const std::string& FilePath() const { return file_path_; }
  int64_t LastOffset() const { return last_offset_; }

 private:
  // Reads `file_` from last_offset_ to its end and hands the lines over.
  void readFollowed();
  // Switches to the file now at the path when it is another file than the followed one.
  void followPath(const std::string& kindText);
  void emitLine(const char* data, size_t size);
  // Watches the directory of the path's resolved target when the path is a symbolic
  // link into another directory or name.
  void watchTarget();

  const std::string file_path_;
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
