// Does a subject look like spam? Four built-in patterns, a capitals test, then the
// operator's patterns; the first rule that fires names the finding.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mw {

// Labels, one per rule. Each ends in " : "; the rate rules append " T=>" and the subject.
inline constexpr std::string_view kLabelPharma = "SujectSpam-Pharma Spam : ";
inline constexpr std::string_view kLabelLottery = "SujectSpam-Lottery/Scam : ";
inline constexpr std::string_view kLabelCrypto = "SujectSpam-Crypto Spam : ";
inline constexpr std::string_view kLabelSpaced = "SujectSpam-Obfuscated (Spaced) Text : ";
inline constexpr std::string_view kLabelCaps = "SujectSpam-ALL CAPS SHOUTING : ";
inline constexpr std::string_view kLabelUser = "SujectSpam-User Specified spam : ";

struct SpamVerdict {
  bool hit = false;
  std::string_view label;  // one of the labels above; empty without a hit
};

// The built-in patterns, compiled on first use (the rate rules touch them when they
// are built, before any task starts) and read-only afterwards. Shared RE2 objects
// allow concurrent matching.
void PrepareSubjectPatterns();

// Classifies `subject` (any bytes; UTF-8 expected). `userPatterns` are the operator's
// patterns in configuration order, compiled case-insensitive in UTF-8 mode. Never
// fails, keeps nothing.
SpamVerdict CheckSpamSubject(std::string_view subject,
                             const std::vector<std::shared_ptr<const RE2>>& userPatterns);

// True when the subject has at least 10 bytes and more than 70 % of its letters
// (Unicode category L) are upper-case (Lu). Invalid UTF-8 bytes count as one U+FFFD
// each: neither letter nor upper-case.
bool isAggressiveCaps(std::string_view subject);

}  // namespace mw
