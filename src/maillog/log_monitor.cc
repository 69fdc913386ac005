#include "maillog/log_monitor.h"

#include <unistd.h>

namespace mw {

LogMonitor::LogMonitor(const Config& config, Logger& logger, EventStore& events, LineParser& parser)
    : config_(config), logger_(logger), events_(events), parser_(parser) {}

// Not built yet: waits for ever.
void LogMonitor::Notify() {
  for (;;) ::pause();
}

}  // namespace mw
