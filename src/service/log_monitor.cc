/*
 * Finds the Exim log, opens the event database and follows the log until told to stop. Open builds
 * the chain of sinks and the watcher, resumes from the saved position and publishes the notifier;
 * Follow then drives that watcher on the same task and needs Open to have succeeded. Stop and
 * LogPath may come from other threads, so the notifier and the path are shared under mu_, while
 * the stop flag and the offset are atomics. The position file names its log by a key, and a
 * position saved under another key is not used.
 */
#include "service/log_monitor.h"

#include <charconv>

#include "maillog/log_watcher.h"
#include "maillog/syslog_lines.h"
#include "platform/files.h"

namespace mw {
namespace {

constexpr auto kSaveInterval = std::chrono::seconds(1);

// "<key> <value>\n" at the start of `text`; the value is returned and the line removed.
std::optional<std::string_view> TakeField(std::string_view& text, std::string_view key) {
  // With key "log", the text "log /a\ndev 5\n" gives "/a" and leaves "dev 5\n". The space after
  // the key is required, so "logs /a" does not match, and on a mismatch the text is left as it
  // was.
  if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != ' ') {
    return std::nullopt;
  }
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(key.size() + 1, end - key.size() - 1);
  text.remove_prefix(end + 1);
  return value;
}

// The whole text must be one number that fits T: "12x", " 12", an empty value and an overflowing
// one all give nullopt.
template <typename T>
std::optional<T> Number(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  T n{};
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

}  // namespace

std::string CandidatesTriedText(const std::vector<std::string>& candidates) {
  std::string text = "Looked for the Exim log at: ";
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(candidates[i]);
  }
  return text;
}

Result<LocatedEximLog> LocateEximLog(FileSystem& files, const EximLogSetting& setting,
                                     const std::vector<std::string>& candidates, WallTime now) {
  LocatedEximLog log;
  switch (setting.kind) {
    case EximLogSetting::Kind::kCandidates: {
      Result<std::string> path = GetEximLogPath(files, candidates);
      if (!path.ok()) return path.error();
      log.path = std::move(path).value();
      break;
    }
    case EximLogSetting::Kind::kFile:
    case EximLogSetting::Kind::kSyslog: {
      Result<std::string> path = GetEximLogPath(files, std::array{setting.path});
      if (!path.ok()) return path.error();
      log.path = std::move(path).value();
      break;
    }
    case EximLogSetting::Kind::kDated: {
      Result<DatedLogPath> dated = DatedLogPath::Parse(setting.path);
      if (!dated.ok()) return dated.error();
      // The directory must be there to be watched; the files come and go with the dates.
      Result<std::optional<std::string>> newest = dated.value().Newest(files);
      // The error of the directory read is replaced by the fatal record's text; EximLogTriedText
      // adds that the directory cannot be read.
      if (!newest.ok()) return Error("could not find exim log file in standard locations");
      log.path = newest.value() ? *newest.value() : dated.value().PathFor(LocalDateNumber(now));
      // The pattern stays the same from one date to the next, unlike the path. The return below
      // keeps it from being overwritten by the path.
      log.key = setting.path;
      log.dated = std::move(dated).value();
      return log;
    }
  }
  log.key = log.path;
  return log;
}

std::string EximLogTriedText(const EximLogSetting& setting,
                             const std::vector<std::string>& candidates) {
  switch (setting.kind) {
    case EximLogSetting::Kind::kCandidates:
      return CandidatesTriedText(candidates);
    case EximLogSetting::Kind::kFile:
    case EximLogSetting::Kind::kSyslog:
      return CandidatesTriedText({setting.path}) + " (exim_log)";
    case EximLogSetting::Kind::kDated:
      return CandidatesTriedText({setting.path}) + " (exim_log): its directory cannot be read";
  }
  // The cases above all return; this covers a value that none of them names.
  return CandidatesTriedText(candidates);
}

// Members are initialized in the order of their declaration: sink_ reads `options` before options_
// moves from it, and clock_ comes after both options_ and system_clock_, which it may refer to.
LogMonitor::LogMonitor(const Config& config, Logger& logger, EventStore& events, LineSink& lines,
                       LogMonitorOptions options)
    : config_(config),
      logger_(logger),
      events_(events),
      sink_(lines, events, options.metrics, options.pacedClock),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock_) {}

Status LogMonitor::Open() {
  FileSystem& files = options_.files ? *options_.files : RealFileSystem();
  Result<LocatedEximLog> located =
      LocateEximLog(files, config_.eximLog, options_.eximLogCandidates, clock_.WallNow());
  if (!located.ok()) {
    logger_.Print(Severity::kError, std::string("Fatal Error: ").append(located.error().text()));
    return Error(EximLogTriedText(config_.eximLog, options_.eximLogCandidates));
  }
  log_ = std::move(located).value();
  const std::string& key = log_->key;
  logger_.Printf(Severity::kNotice,
                 "Parser Started. Log: {} | ThresholdHour: {}/hr | ThresholdMinute: {}/m",
                 log_->path, config_.hourlyThreshold, config_.minuteThreshold);

  // The reporter must be in place before SetUp below, which may already read the lines left unread
  // and so produce findings.
  Result<std::unique_ptr<Reporter>> db = InitDB(options_.dbPath, logger_, files);
  if (!db.ok()) return Error(std::string("Database init failed:").append(db.error().text()));
  events_.SetReporter(std::move(db).value());

  // The chain of line sinks from the follower to the parser, built here and nowhere else.
  // A log written through syslog needs each line unwrapped to Exim's own (and other
  // programs' lines left out) before the parser reads it.
  if (config_.eximLog.kind == EximLogSetting::Kind::kSyslog) syslog_.emplace(sink_);
  LineSink& first_sink = syslog_ ? static_cast<LineSink&>(*syslog_) : sink_;

  watcher_ = std::make_unique<LogWatcher>(
      log_->path,
      FollowerParts{logger_, first_sink, files,
                    options_.standardOutput ? *options_.standardOutput : stdout_writer_, clock_});
  LogWatcher& watcher = *watcher_;
  // The stop flag, the dated log and the resume point are all given before SetUp, since the
  // reading of unread lines starts there.
  watcher.SetStopFlag(&stop_);
  if (log_->dated) watcher.FollowDated(*log_->dated);
  if (std::optional<ResumePoint> point = loadPosition(key)) watcher.ResumeFrom(*point);
  Result<std::unique_ptr<Notifier>> notifier =
      options_.newNotifier ? options_.newNotifier() : NewInotify();
  if (!notifier.ok()) return notifier.error();
  // The watcher takes ownership in the next step; this pointer is kept only so that Stop can wake
  // the wait.
  Notifier* raw = notifier.value().get();
  if (Status s = watcher.SetUp(std::move(notifier).value()); !s.ok()) return s.error();
  offset_.store(watcher.LastOffset(), std::memory_order_relaxed);
  savePosition(watcher, key);
  last_save_ = clock_.Now();
  saved_ = watcher.Position();
  // From here Stop can wake the notifier. A Stop that came earlier has already set stop_, so
  // Follow's loop is not entered.
  MutexLock lock(mu_);
  notifier_ = raw;
  path_ = watcher.FilePath();
  return OkStatus();
}

void LogMonitor::Follow() {
  LogWatcher& watcher = *watcher_;
  const std::string& key = log_->key;
  // One batch of notifications at a time; a stop request wakes the wait.
  // The position is saved at most once per kSaveInterval while it moves, and at the stop.
  bool dirty = false;
  while (!stop_.load(std::memory_order_acquire)) {
    int timeout_ms = -1;
    if (dirty) {
      // Waits only until the next save is due: saved at 10.0 s and now 10.4 s gives 600 ms.
      // Rounding up avoids waking a fraction of a millisecond early, and an overdue save gives 0,
      // not a negative timeout.
      timeout_ms = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(last_save_ + kSaveInterval - clock_.Now())
                 .count()));
    }
    const int handled = watcher.HandleNotifications(timeout_ms);
    offset_.store(watcher.LastOffset(), std::memory_order_relaxed);
    if (log_->dated) {
      // A dated log moves on to the next date's file.
      MutexLock lock(mu_);
      if (path_ != watcher.FilePath()) path_ = watcher.FilePath();
    }
    const std::optional<ResumePoint> now_at = watcher.Position();
    // The first test settles that both positions are set or both are empty, so saved_ is read only
    // when it holds a value.
    if (now_at.has_value() != saved_.has_value() ||
        (now_at && (now_at->offset != saved_->offset || now_at->ino != saved_->ino ||
                    now_at->dev != saved_->dev))) {
      dirty = true;
    }
    if (dirty && clock_.Now() - last_save_ >= kSaveInterval) {
      savePosition(watcher, key);
      saved_ = now_at;
      last_save_ = clock_.Now();
      dirty = false;
    }
    if (handled < 0) {
      // The notification stream ended: nothing more can be followed; wait for the stop.
      MutexLock lock(mu_);
      // Stop sets the flag while holding mu_, so its notification cannot fall between this check
      // and the sleep.
      stopped_cv_.wait(lock, [this] { return stop_.load(std::memory_order_acquire); });
    }
  }
  // Saves what moved since the last timed save, whatever `dirty` says.
  savePosition(watcher, key);
  MutexLock lock(mu_);
  // The watcher owns the notifier, so Stop must not reach it once following has ended.
  notifier_ = nullptr;
}

std::optional<ResumePoint> LogMonitor::loadPosition(const std::string& path) {
  if (options_.offsetPath.empty()) return std::nullopt;
  Result<std::string> content = ReadWholeFile(options_.offsetPath, 4096);
  // None yet: the first run starts at the log's end.
  if (!content.ok()) return std::nullopt;
  std::string_view text = content.value();
  const std::optional<std::string_view> log = TakeField(text, "log");
  const auto dev = Number<dev_t>(TakeField(text, "dev"));
  const auto ino = Number<ino_t>(TakeField(text, "ino"));
  const auto offset = Number<int64_t>(TakeField(text, "offset"));
  // The fields must stand in the order savePosition writes them, with nothing after them. A file
  // cut short before its last line feed is refused too, as TakeField needs that line feed.
  if (!log || !dev || !ino || !offset || *offset < 0 || !text.empty()) {
    logger_.Printf(Severity::kWarning,
                   "Ignoring {}: not a saved log position; starting at the log's end\n",
                   options_.offsetPath);
    return std::nullopt;
  }
  // Saved for another log (the candidates or the system changed): nothing to resume.
  if (*log != path) return std::nullopt;
  return ResumePoint{*dev, *ino, *offset};
}

// `path` is the log's key, which for a dated log is the pattern and not the file being read.
void LogMonitor::savePosition(const LogWatcher& watcher, const std::string& path) {
  if (options_.offsetPath.empty()) return;
  const std::optional<ResumePoint> p = watcher.Position();
  if (!p) return;
  const std::string text =
      fmt::format("log {}\ndev {}\nino {}\noffset {}\n", path, p->dev, p->ino, p->offset);
  Status s = ReplaceRegularFile(options_.offsetPath, text, 0600);
  // One record per run of failures, not one a second.
  if (!s.ok() && !save_failing_) {
    logger_.Println(Severity::kWarning, "Could not save the log position:", s.error().text());
  }
  // A success clears the flag, so the next run of failures is logged again.
  save_failing_ = !s.ok();
}

void LogMonitor::Stop() {
  // The lock keeps Follow from clearing notifier_ between the test and the Wake.
  MutexLock lock(mu_);
  stop_.store(true, std::memory_order_release);
  if (notifier_ != nullptr) notifier_->Wake();
  stopped_cv_.notify_all();
}

std::string LogMonitor::LogPath() const {
  MutexLock lock(mu_);
  // Returns a copy made under the lock, since Follow replaces path_ when a dated log moves on.
  return path_;
}

}  // namespace mw
