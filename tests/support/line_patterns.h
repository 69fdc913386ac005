// The line patterns compiled with RE2, for the differential test of the scanners that
// replace them in the service.
#pragma once

#include <re2/re2.h>

namespace mw::testing {

// Compiled once in Latin-1 mode (byte-wise matching), leftmost-first, shared read-only;
// RE2 objects allow concurrent matching.
struct LinePatterns {
  LinePatterns();
  RE2 lineRegex;
  RE2 kvRegex;
  RE2 cwdRegex;
  RE2 hostIPRegex;
  RE2 subjectKeyRegex;
  RE2 quotedSubjectRegex;
  RE2 forSubjectRegex;
  RE2 wordSubjectRegex;

  static const LinePatterns& Get();
};

}  // namespace mw::testing
