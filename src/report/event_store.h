// The event store: the findings table and SaveDB.
#pragma once

#include <mutex>
#include <string>

#include "report/finding_sink.h"
#include "service/logger.h"

namespace mw {

class EventStore final : public FindingSink {
 public:
  explicit EventStore(Logger& logger);

  void SaveDB(const EmailTransaction& transaction, std::string_view source,
              std::string_view interval) override;
  std::string ReportInterval() const override;

 private:
  Logger& logger_;
  mutable std::mutex interval_mu_;
  std::string report_interval_ = "1 Hour";  // guarded by interval_mu_
};

}  // namespace mw
