// The direct-SMTP packet monitor.
#pragma once

#include "platform/clock.h"
#include "report/finding_sink.h"
#include "service/logger.h"

namespace mw {

class PacketMonitor {
 public:
  PacketMonitor(Logger& logger, FindingSink& sink, Clock& clock);

  // Captures every active non-loopback interface; returns when every capture task ended.
  void Zorizededu();

 private:
  Logger& logger_;
  FindingSink& sink_;
  Clock& clock_;
};

}  // namespace mw
