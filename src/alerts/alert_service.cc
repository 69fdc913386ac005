/*
 * Builds the configured channels, opens a FindingsDb for them and runs an AlertDispatcher on it.
 * Start does its work once; Stop ends the thread but keeps the dispatcher, so counters handed out
 * by Stats stay valid until the service is destroyed.
 */
#include "alerts/alert_service.h"

#include <utility>
#include <vector>

namespace mw {

AlertService::AlertService(AlertsConfig alerts, std::string dbPath, std::string host,
                           FileSystem& files, Clock& clock, Logger& logger, ProcessRunner& runner)
    : alerts_(std::move(alerts)),
      db_path_(std::move(dbPath)),
      host_(std::move(host)),
      files_(files),
      clock_(clock),
      logger_(logger),
      runner_(runner) {}

AlertService::~AlertService() { Stop(); }

void AlertService::Start() {
  MutexLock lock(mu_);
  if (started_ || !alerts_.anyChannel()) return;
  // Set before Init, so a failed start is not tried again by a later call.
  started_ = true;
  std::vector<std::unique_ptr<AlertChannel>> channels;
  if (!alerts_.emailTo.empty())
    channels.push_back(NewEmailChannel(runner_, host_, alerts_.emailTo));
  if (!alerts_.webhookUrl.empty()) channels.push_back(NewWebhookChannel(host_, alerts_.webhookUrl));
  if (!alerts_.command.empty()) {
    channels.push_back(NewCommandChannel(runner_, host_, alerts_.command));
  }
  db_ = std::make_unique<FindingsDb>(db_path_, files_);
  dispatcher_ = std::make_unique<AlertDispatcher>(
      std::move(channels), *db_, clock_, logger_,
      AlertDispatcherOptions{.quietPeriod = std::chrono::minutes(alerts_.quietMinutes),
                             .host = host_});
  if (Status s = dispatcher_->Init(); !s.ok()) {
    logger_.Printf(Severity::kError, "Alerts not started: {}", s.error().text());
    dispatcher_.reset();
    return;
  }
  dispatcher_->Start();
  // Published only after Init succeeded; the release pairs with the acquire in Stats, which thus
  // sees a fully built dispatcher without waiting for mu_.
  published_.store(dispatcher_.get(), std::memory_order_release);
}

void AlertService::Stop() {
  MutexLock lock(mu_);
  if (dispatcher_) dispatcher_->Stop();
}

const AlertStats* AlertService::Stats(const std::string& channel) const {
  AlertDispatcher* d = published_.load(std::memory_order_acquire);
  return d ? d->Stats(channel) : nullptr;
}

}  // namespace mw
