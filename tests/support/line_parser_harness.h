// The line parser under arbitrary input, with the real rules behind it: the check the
// line-parser fuzz target runs on every input, and the unit tests on its corpus.
#pragma once

#include <string>
#include <string_view>

namespace mw::testing {

// Splits `data` into lines at line feeds and hands them to a fresh parser with the real
// rules (thresholds of 2 an hour and 1 a minute, so findings are frequent), advancing a
// fake clock by a second per line and sweeping now and then. Returns empty text when
// every invariant held, else what went wrong:
// - no finding names a directory that no directory line gave, where a directory line is
//   recognised independently of the parser (an RE2 pattern for Exim's shape);
// - every finding's message ID and sender come from an arrival line with that ID;
// - the transaction table never holds more than its limit.
std::string CheckLineParser(std::string_view data);

}  // namespace mw::testing
