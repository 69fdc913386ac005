// The alert channels of the configuration, wired to the event database and started once
// the database is open.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "alerts/alert_dispatcher.h"
#include "common/thread_annotations.h"
#include "config/app_config.h"
#include "log/logger.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/file_system.h"

namespace mw {

class AlertService {
 public:
  // `alerts` as loaded at start: channel changes take effect at the next start.
  AlertService(AlertsConfig alerts, std::string dbPath, std::string host, FileSystem& files,
               Clock& clock, Logger& logger, ProcessRunner& runner);
  ~AlertService();
  AlertService(const AlertService&) = delete;
  AlertService& operator=(const AlertService&) = delete;

  // Any thread, after the event database exists: opens its connections and starts the
  // delivery thread. Nothing when no channel is configured. A failure is logged
  // ("Alerts not started: <error>") and the service goes on without alerts.
  void Start();
  // Stops the delivery thread; what was not delivered goes out after the next start.
  void Stop();

  // Per-channel counters ("email", "webhook", "command"); null before Start or for a
  // channel that is not configured.
  const AlertStats* Stats(const std::string& channel) const;

 private:
  const AlertsConfig alerts_;
  const std::string db_path_;
  const std::string host_;
  FileSystem& files_;
  Clock& clock_;
  Logger& logger_;
  ProcessRunner& runner_;
  Mutex mu_;
  bool started_ MW_GUARDED_BY(mu_) = false;
  std::unique_ptr<FindingsDb> db_ MW_GUARDED_BY(mu_);
  std::unique_ptr<AlertDispatcher> dispatcher_ MW_GUARDED_BY(mu_);
  // dispatcher_ once started, for Stats without the lock.
  std::atomic<AlertDispatcher*> published_{nullptr};
};

}  // namespace mw
