// The first reading of arrival lines, by key patterns searched anywhere in the line,
// kept as the reference that the structural reader of the service is compared with:
// on every line that holds no attack both must give the same record. The scanners here
// give exactly what RE2 gives for their patterns (tests/maillog/line_scan_test.cc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "maillog/email_transaction.h"

namespace mw::testing {

inline constexpr std::string_view kKVPattern = R"re(\b([A-Z]+)=("[^"]*"|[^ ]+))re";
inline constexpr std::string_view kCwdPattern = R"re(cwd=([^ ]+))re";
inline constexpr std::string_view kHostIPPattern = R"re(H=.*?\[([^]]+)\]:\d+.*?\sA=)re";
inline constexpr std::string_view kSubjectKeyPattern = R"re(\bT=)re";
inline constexpr std::string_view kQuotedSubjectPattern = R"re(^"(.*?)")re";
inline constexpr std::string_view kForSubjectPattern = R"re(^(.*?) for \S+@)re";
inline constexpr std::string_view kWordSubjectPattern = R"re(^(\S+))re";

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

// The key-pattern reading of an arrival's fields: every KEY=value match anywhere in
// `rest` (the last occurrence of a key wins), the subject from the first \bT=, the
// host address from the first H= followed by a bracketed address, a port and an A=.
void PatternExtractKV(std::string_view rest, EmailTransaction& record);

// The whole first reading of a log, line by line: a line holding "cwd=" anywhere is a
// directory line unless it is a message line; one record per message ID, a second
// arrival keeping the fields its line does not carry. Returns the record of every
// arrival as it was handed over.
class PatternReader {
 public:
  void ProcessLine(std::string_view line);
  const std::vector<EmailTransaction>& arrivals() const { return arrivals_; }

 private:
  std::unordered_map<std::string, EmailTransaction> records_;
  std::string pending_cwd_;
  std::vector<EmailTransaction> arrivals_;
};

}  // namespace mw::testing
