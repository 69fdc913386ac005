// The log monitor: locates the Exim log, opens the event database and follows the log
// with the line parser behind it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/metrics.h"
#include "common/thread_annotations.h"
#include "config/app_config.h"
#include "config/defaults.h"
#include "log/logger.h"
#include "maillog/dated_log_path.h"
#include "maillog/line_sink.h"
#include "maillog/log_paced_clock.h"
#include "maillog/log_watcher.h"
#include "maillog/syslog_lines.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/notifier.h"
#include "service/line_pipeline.h"
#include "store/event_store.h"

namespace mw {

// Where Exim writes its main log, in order of preference: cPanel's, two common ones,
// then Debian's own Exim.
inline constexpr std::array<std::string_view, 4> kEximLogCandidates = {
    "/var/log/exim_mainlog", "/var/log/exim/mainlog", "/var/log/exim/main.log",
    "/var/log/exim4/mainlog"};

// "Looked for the Exim log at: <a>, <b>, ...": the record after the fatal one.
std::string CandidatesTriedText(const std::vector<std::string>& candidates);

// The Exim log that the "exim_log" setting names, as found now.
struct LocatedEximLog {
  std::string path;  // the file followed first
  // Names the log in the saved position: the path, or for a dated log its pattern, so
  // that a position saved on another date is still used.
  std::string key;
  std::optional<DatedLogPath> dated;  // set for a dated log
};
// A dated log with no file yet is followed from the file of `now`'s local date, which
// Exim creates with its first line. Errors carry the text of the fatal record ("could not
// find exim log file in standard locations"); EximLogTriedText says what was looked at.
Result<LocatedEximLog> LocateEximLog(FileSystem& files, const EximLogSetting& setting,
                                     const std::vector<std::string>& candidates, WallTime now);
std::string EximLogTriedText(const EximLogSetting& setting,
                             const std::vector<std::string>& candidates);

// The fixed paths and platform parts of the log monitor; tests replace them.
struct LogMonitorOptions {
  std::vector<std::string> eximLogCandidates{kEximLogCandidates.begin(), kEximLogCandidates.end()};
  std::string dbPath{kEventDbPath};
  // The saved read position (empty: none is read or written). Written at most once a
  // second while lines are read, and at the stop.
  std::string offsetPath{kLogOffsetPath};
  const Clock* clock = nullptr;                                    // null: the system's
  FileSystem* files = nullptr;                                     // null: the system's
  LogWriter* standardOutput = nullptr;                             // null: file descriptor 1
  std::function<Result<std::unique_ptr<Notifier>>()> newNotifier;  // empty: NewInotify
  // Counts the lines handed to the parser (null: none); must outlive the monitor.
  ServiceMetrics* metrics = nullptr;
  // The pipeline's clock, read to know whether the follower is behind (null: never
  // taken as behind); must outlive the monitor.
  const LogPacedClock* pacedClock = nullptr;
};

class LogMonitor {
 public:
  // `lines` (the service's LinePipeline) must outlive the monitor.
  LogMonitor(const Config& config, Logger& logger, EventStore& events, LineSink& lines,
             LogMonitorOptions options = {});

  // Locates the Exim log, opens the event database and watches the log; with a saved
  // position, the lines it left unread are read before it returns (a Stop ends that
  // read early). Returns once the database is open and the log watched; an error carries
  // the text of the fatal record (when no Exim log exists, the record that says why comes
  // first, written here). Called once, on the task that then calls Follow.
  Status Open();

  // After Open: follows the log, handing its lines to the parser, until Stop; saves the
  // read position as it moves and at the end.
  void Follow();

  // Any thread: the follower finishes the lines it has read (their findings stored),
  // then Follow returns. Returns at once.
  void Stop();

  // Any thread: the followed path (empty until found) and the offset of the next read.
  std::string LogPath() const;
  int64_t Offset() const { return offset_.load(std::memory_order_relaxed); }

 private:
  // Hands the follower's lines to the pipeline, counting them and batching the event
  // store's wake-ups.
  class ParserSink final : public LineSink {
   public:
    ParserSink(LineSink& lines, EventStore& events, ServiceMetrics* metrics,
               const LogPacedClock* paced)
        : lines_(lines), events_(events), metrics_(metrics), paced_(paced) {}
    void ProcessLine(std::string_view line) override {
      // Counted once per many lines and at the end of each read: an atomic add per line
      // is a locked instruction per line.
      if (++uncountedLines_ == kLinesPerCount) countLines();
      lines_.ProcessLine(line);
      // A read that never ends (a writer faster than the reader) still has its findings
      // stored as it goes.
      if (deferring_ && ++deferredLines_ % kLinesPerWakeup == 0) {
        events_.DeferWakeups(false);
        events_.DeferWakeups(true);
      }
    }
    void BeginRead(bool catchUp) override {
      lines_.BeginRead(catchUp);
      // The findings of a backlog are stored in transactions of many, not one each.
      deferring_ = catchUp || (paced_ != nullptr && paced_->Behind());
      if (deferring_) events_.DeferWakeups(true);
    }
    void EndOfRead() override {
      countLines();
      // The lines still held are handled on the time of the read's lines.
      lines_.EndOfRead();
      if (deferring_) events_.DeferWakeups(false);
      deferring_ = false;
    }

   private:
    void countLines() {
      if (metrics_ != nullptr && uncountedLines_ > 0) metrics_->linesRead.Add(uncountedLines_);
      uncountedLines_ = 0;
    }

    static constexpr uint64_t kLinesPerWakeup = 1 << 16;
    static constexpr uint64_t kLinesPerCount = 1 << 12;
    LineSink& lines_;
    EventStore& events_;
    ServiceMetrics* metrics_;
    const LogPacedClock* paced_;
    bool deferring_ = false;  // the event store's wake-ups, during this read
    uint64_t deferredLines_ = 0;
    uint64_t uncountedLines_ = 0;  // handed over, not yet added to metrics_->linesRead
  };

  // The saved position for `path` when there is a usable one.
  std::optional<ResumePoint> loadPosition(const std::string& path);
  void savePosition(const LogWatcher& watcher, const std::string& path);

  const Config& config_;
  Logger& logger_;
  EventStore& events_;
  ParserSink sink_;
  LogMonitorOptions options_;
  FdLogWriter stdout_writer_{1};
  SystemClock system_clock_;
  const Clock& clock_;  // options_.clock, or system_clock_

  // Set by Open; the monitor's task only.
  std::optional<LocatedEximLog> log_;
  std::optional<SyslogLineSink> syslog_;  // unwraps a log written through syslog
  std::unique_ptr<LogWatcher> watcher_;
  std::optional<ResumePoint> saved_;  // the position saved last
  MonoTime last_save_{};

  std::atomic<bool> stop_{false};
  std::atomic<int64_t> offset_{0};
  mutable Mutex mu_;
  std::condition_variable_any stopped_cv_;
  Notifier* notifier_ MW_GUARDED_BY(mu_) = nullptr;  // set while the log is followed
  std::string path_ MW_GUARDED_BY(mu_);
  bool save_failing_ = false;  // the monitor's task only
};

}  // namespace mw
