// Sender rate rules and the sender table.
#pragma once

#include "config/app_config.h"
#include "maillog/arrival_handler.h"
#include "platform/clock.h"
#include "report/finding_sink.h"
#include "service/logger.h"

namespace mw {

class SenderRules final : public ArrivalHandler {
 public:
  SenderRules(const Config& config, const Clock& clock, Logger& logger, FindingSink& sink);

  void CheckThresholds(EmailTransaction& record) override;

  // Drops senders whose windows hold nothing from the last hour. Called by housekeeping.
  void CleanupSenderStore();

 private:
  const Config& config_;
  const Clock& clock_;
  Logger& logger_;
  FindingSink& sink_;
};

}  // namespace mw
