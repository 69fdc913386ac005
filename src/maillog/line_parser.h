// Exim main-log line parser and the transaction table.
#pragma once

#include <chrono>
#include <string_view>

#include "maillog/arrival_handler.h"
#include "platform/clock.h"

namespace mw {

class LineParser {
 public:
  LineParser(const Clock& clock, ArrivalHandler& rules);

  // Handles one log line (without its terminator). Called on the log-monitor task only.
  void ProcessLine(std::string_view line);

  // Drops records idle for longer than maxAge. Called by housekeeping.
  void CleanupStuckTransactions(std::chrono::nanoseconds maxAge);

 private:
  const Clock& clock_;
  ArrivalHandler& rules_;
};

}  // namespace mw
