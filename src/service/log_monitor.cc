#include "service/log_monitor.h"

#include "maillog/log_watcher.h"

namespace mw {

LogMonitor::LogMonitor(const Config& config, Logger& logger, EventStore& events, LineParser& parser,
                       LogMonitorOptions options)
    : config_(config),
      logger_(logger),
      events_(events),
      sink_(parser),
      options_(std::move(options)) {}

void LogMonitor::Notify() {
  FileSystem& files = options_.files ? *options_.files : RealFileSystem();
  Result<std::string> path = GetEximLogPath(files, options_.eximLogCandidates);
  if (!path.ok()) logger_.Fatal(std::string("Fatal Error: ").append(path.error().text()));
  logger_.Printf("Parser Started. Log: {} | ThresholdHour: {}/hr | ThresholdMinute: {}/m",
                 path.value(), config_.hourlyThreshold, config_.minuteThreshold);

  Result<std::unique_ptr<Reporter>> db = InitDB(options_.dbPath, logger_);
  if (!db.ok()) logger_.Fatal(std::string("Database init failed:").append(db.error().text()));
  events_.SetReporter(std::move(db).value());

  LogWatcher watcher(path.value(), FollowerParts{logger_, sink_, files,
                                                 options_.standardOutput ? *options_.standardOutput
                                                                         : stdout_writer_});
  watcher.Start(options_.newNotifier ? options_.newNotifier() : NewInotify());
}

}  // namespace mw
