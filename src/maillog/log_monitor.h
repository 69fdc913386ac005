// The log monitor: locates the Exim log, opens the event database and follows the log.
#pragma once

#include "config/app_config.h"
#include "maillog/line_parser.h"
#include "report/event_store.h"
#include "service/logger.h"

namespace mw {

class LogMonitor {
 public:
  LogMonitor(const Config& config, Logger& logger, EventStore& events, LineParser& parser);

  // Runs the log monitor; never returns in normal operation.
  [[noreturn]] void Notify();

 private:
  const Config& config_;
  Logger& logger_;
  EventStore& events_;
  LineParser& parser_;
};

}  // namespace mw
