#include "service/log_monitor.h"

#include "maillog/log_watcher.h"

namespace mw {

std::string CandidatesTriedText(const std::vector<std::string>& candidates) {
  std::string text = "Looked for the Exim log at: ";
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(candidates[i]);
  }
  return text;
}

LogMonitor::LogMonitor(const Config& config, Logger& logger, EventStore& events, LineParser& parser,
                       LogMonitorOptions options)
    : config_(config),
      logger_(logger),
      events_(events),
      sink_(parser, options.metrics),
      options_(std::move(options)) {}

void LogMonitor::Notify() {
  FileSystem& files = options_.files ? *options_.files : RealFileSystem();
  Result<std::string> path = GetEximLogPath(files, options_.eximLogCandidates);
  if (!path.ok()) {
    logger_.Print(std::string("Fatal Error: ").append(path.error().text()));
    logger_.Fatal(CandidatesTriedText(options_.eximLogCandidates));
  }
  logger_.Printf("Parser Started. Log: {} | ThresholdHour: {}/hr | ThresholdMinute: {}/m",
                 path.value(), config_.hourlyThreshold, config_.minuteThreshold);

  Result<std::unique_ptr<Reporter>> db = InitDB(options_.dbPath, logger_);
  if (!db.ok()) logger_.Fatal(std::string("Database init failed:").append(db.error().text()));
  events_.SetReporter(std::move(db).value());

  LogWatcher watcher(path.value(), FollowerParts{logger_, sink_, files,
                                                 options_.standardOutput ? *options_.standardOutput
                                                                         : stdout_writer_});
  watcher.SetStopFlag(&stop_);
  Result<std::unique_ptr<Notifier>> notifier =
      options_.newNotifier ? options_.newNotifier() : NewInotify();
  if (!notifier.ok()) logger_.Fatal(notifier.error().text());
  Notifier* raw = notifier.value().get();
  if (Status s = watcher.SetUp(std::move(notifier).value()); !s.ok()) {
    logger_.Fatal(s.error().text());
  }
  offset_.store(watcher.LastOffset(), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    notifier_ = raw;
    path_ = path.value();
  }
  if (options_.onReady) options_.onReady();

  // One batch of notifications at a time; a stop request wakes the wait.
  while (!stop_.load(std::memory_order_acquire)) {
    const int handled = watcher.HandleNotifications(-1);
    offset_.store(watcher.LastOffset(), std::memory_order_relaxed);
    if (handled < 0) {
      // The notification stream ended: nothing more can be followed; wait for the stop.
      std::unique_lock<std::mutex> lock(mu_);
      stopped_cv_.wait(lock, [this] { return stop_.load(std::memory_order_acquire); });
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  notifier_ = nullptr;
}

void LogMonitor::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_.store(true, std::memory_order_release);
  if (notifier_ != nullptr) notifier_->Wake();
  stopped_cv_.notify_all();
}

std::string LogMonitor::LogPath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return path_;
}

}  // namespace mw
