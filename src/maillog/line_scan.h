// The shape of an Exim main-log line: the line pattern, and a hand-written scanner that
// gives exactly what RE2 gives for it.
//
// Every log line goes through the line pattern; RE2 with submatches costs several
// hundred nanoseconds a line, which would cap the parser well below the rate a busy
// server's log can reach. The pattern is kept here as the definition of what the
// scanner matches; the service never compiles it. The scanner is proven equal to the
// pattern (compiled in Latin-1 mode, the byte-wise matching the parser wants) by a
// differential test over generated and mutated lines.
//
// Latin-1 mode: a byte that is not valid UTF-8 is one character, neither a word
// character nor white space, matched by `.`, negated classes and \S. The pattern
// consumes non-ASCII bytes only through such atoms, so byte-wise matching gives the
// spans the parser needs.
#pragma once

#include <cstddef>
#include <string_view>

namespace mw {

// A message line: the time stamp (with milliseconds under the +millisec log selector and
// the offset from UTC under log_timezone), Exim's bracketed process number when the +pid
// selector is on, the message ID, its flag and the rest.
inline constexpr std::string_view kLinePattern =
    R"re(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})(?:\.\d{3})?(?: [+-]\d{4})? (?:\[(\d+)\] )?([a-zA-Z0-9-]+) ([<=|=>|\->|\*\*]+|Completed)\s*(.*))re";

// kLinePattern on a whole line.
struct LineMatch {
  std::string_view time;  // group 1: "YYYY-MM-DD HH:MM:SS", without milliseconds or offset
  std::string_view pid;   // group 2; empty without +pid
  std::string_view id;    // group 3
  std::string_view flag;  // group 4
  std::string_view rest;  // group 5
};
bool MatchLine(std::string_view line, LineMatch* m);

// Exim's time stamp at the start of a line: "YYYY-MM-DD HH:MM:SS", then ".mmm" under the
// +millisec log selector, then " +hhmm" (or "-hhmm") when log_timezone is set, then a
// space. Every line Exim starts carries one; what follows it may be "[pid] " (+pid).
struct LogStamp {
  std::string_view time;    // "YYYY-MM-DD HH:MM:SS"
  std::string_view offset;  // "+hhmm" or "-hhmm"; empty without log_timezone
  size_t size = 0;          // bytes up to and including the space after the stamp; 0: none
};
// The stamp at the start of `line`, taking the longest form that is there.
LogStamp ReadLogStamp(std::string_view line);
// MatchLine with the line's stamp already read (ReadLogStamp of the same line): a line
// is read for its stamp once, however many readers look at it.
bool MatchLine(std::string_view line, const LogStamp& stamp, LineMatch* m);

// Whether the line starts with Exim's time stamp (any of its forms) and its space.
bool HasLogStamp(std::string_view line);
// Where the text after the stamp, and after "[pid] " when there is one, begins: 0 when
// the line has no stamp. `pid` (may be null) receives the process number's digits.
size_t AfterStampAndPid(std::string_view line, std::string_view* pid);
// The same with the line's stamp already read.
size_t AfterStampAndPid(std::string_view line, const LogStamp& stamp, std::string_view* pid);

// \d and [A-Z] of the patterns: ASCII only. Inline: the field readers call them per byte.
inline bool IsDigitByte(char c) { return c >= '0' && c <= '9'; }
inline bool IsUpperByte(char c) { return c >= 'A' && c <= 'Z'; }
// A byte of a message ID: [a-zA-Z0-9-].
inline bool IsIdByte(char c) {
  return IsDigitByte(c) || IsUpperByte(c) || (c >= 'a' && c <= 'z') || c == '-';
}

}  // namespace mw
