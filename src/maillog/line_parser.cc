#include "maillog/line_parser.h"

namespace mw {

LineParser::LineParser(const Clock& clock, ArrivalHandler& rules) : clock_(clock), rules_(rules) {}

// Not built yet: lines are accepted and ignored.
void LineParser::ProcessLine(std::string_view) {}

void LineParser::CleanupStuckTransactions(std::chrono::nanoseconds) {}

}  // namespace mw
