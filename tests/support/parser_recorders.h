// Recorders for both ends of the line parser: the lines a follower hands on, and the
// arrivals the parser hands to the rules.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "maillog/arrival_handler.h"
#include "maillog/line_sink.h"

namespace mw::testing {

// Keeps every line it is given, and counts the reads that ended.
class LineRecorder final : public LineSink {
 public:
  void ProcessLine(std::string_view line) override { lines.emplace_back(line); }
  void EndOfRead() override { ++ends; }
  // The lines kept so far, leaving none.
  std::vector<std::string> Take() { return std::exchange(lines, {}); }

  std::vector<std::string> lines;
  int ends = 0;
};

// Keeps a copy of every record handed over, as it was at the hand-over.
class ArrivalRecorder final : public ArrivalHandler {
 public:
  void CheckThresholds(EmailTransaction& record) override { seen.push_back(record); }
  std::vector<EmailTransaction> seen;
};

}  // namespace mw::testing
