/*
 * Compiles the scanner's pattern strings into one set of RE2 objects that all callers of Get
 * share.
 */
#include "support/line_patterns.h"

#include "maillog/line_scan.h"
#include "support/pattern_reader.h"

namespace mw::testing {

namespace {

RE2::Options Latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  // A pattern that fails to compile is not logged; only the object's ok() and error() tell.
  o.set_log_errors(false);
  return o;
}

}  // namespace

LinePatterns::LinePatterns()
    : lineRegex(kLinePattern, Latin1()),
      kvRegex(kKVPattern, Latin1()),
      cwdRegex(kCwdPattern, Latin1()),
      hostIPRegex(kHostIPPattern, Latin1()),
      subjectKeyRegex(kSubjectKeyPattern, Latin1()),
      quotedSubjectRegex(kQuotedSubjectPattern, Latin1()),
      forSubjectRegex(kForSubjectPattern, Latin1()),
      wordSubjectRegex(kWordSubjectPattern, Latin1()) {}

const LinePatterns& LinePatterns::Get() {
  // Built on the first call; concurrent first callers wait until it is complete.
  static const LinePatterns patterns;
  return patterns;
}

}  // namespace mw::testing
