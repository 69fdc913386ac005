#include "report/event_store.h"

namespace mw {

EventStore::EventStore(Logger& logger) : logger_(logger) {}

// Not built yet: the database is never opened.
void EventStore::SaveDB(const EmailTransaction&, std::string_view, std::string_view interval) {
  {
    std::lock_guard<std::mutex> lock(interval_mu_);
    report_interval_ = std::string(interval);
  }
  logger_.Println("❌ Error: Database not initialized yet!");
}

std::string EventStore::ReportInterval() const {
  std::lock_guard<std::mutex> lock(interval_mu_);
  return report_interval_;
}

}  // namespace mw
