// The Exim line patterns, and hand-written scanners that give exactly what RE2 gives
// for them.
//
// Every log line goes through the line pattern and every arrival through the key
// pattern; RE2 with submatches costs several hundred nanoseconds a line, which would
// cap the parser well below the rate a busy server's log can reach. The patterns are
// kept here as the definition of what each scanner matches; the service never
// compiles them. Each scanner is proven equal to its RE2 pattern (compiled in Latin-1
// mode, the byte-wise matching the parser wants) by a differential test over
// generated and mutated lines.
//
// Latin-1 mode: a byte that is not valid UTF-8 is one character, neither a word
// character nor white space, matched by `.`, negated classes and \S. These patterns
// consume non-ASCII bytes only through such atoms, so byte-wise matching gives the
// spans the parser needs.
#pragma once

#include <cstddef>
#include <string_view>

namespace mw {

inline constexpr std::string_view kLinePattern =
    R"re(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) ([a-zA-Z0-9-]+) ([<=|=>|\->|\*\*]+|Completed)\s*(.*))re";
inline constexpr std::string_view kKVPattern = R"re(\b([A-Z]+)=("[^"]*"|[^ ]+))re";
inline constexpr std::string_view kCwdPattern = R"re(cwd=([^ ]+))re";
inline constexpr std::string_view kHostIPPattern = R"re(H=.*?\[([^]]+)\]:\d+.*?\sA=)re";
inline constexpr std::string_view kSubjectKeyPattern = R"re(\bT=)re";
inline constexpr std::string_view kQuotedSubjectPattern = R"re(^"(.*?)")re";
inline constexpr std::string_view kForSubjectPattern = R"re(^(.*?) for \S+@)re";
inline constexpr std::string_view kWordSubjectPattern = R"re(^(\S+))re";

// kLinePattern on a whole line.
struct LineMatch {
  std::string_view time;  // group 1
  std::string_view id;    // group 2
  std::string_view flag;  // group 3
  std::string_view rest;  // group 4
};
bool MatchLine(std::string_view line, LineMatch* m);

// kKVPattern: the leftmost match at or after `pos`, with the bytes before `pos` still
// seen for \b. `begin`/`end` are the offsets of the whole match in `text`.
struct KVMatch {
  size_t begin = 0;
  size_t end = 0;
  std::string_view key;    // group 1
  std::string_view value;  // group 2, quotes included
};
bool NextKV(std::string_view text, size_t pos, KVMatch* m);

// Whether "cwd=" occurs anywhere in the line (a plain byte search).
bool ContainsCwd(std::string_view line);

// kCwdPattern, first match: its group 1.
bool FindCwd(std::string_view line, std::string_view* dir);

// kSubjectKeyPattern, then the one subject pattern chosen by what follows "T=":
// its group 1, or empty text when the chosen pattern does not match.
std::string_view ScanSubject(std::string_view rest);

// kHostIPPattern, first match: its group 1.
bool FindHostIP(std::string_view rest, std::string_view* ip);

}  // namespace mw
