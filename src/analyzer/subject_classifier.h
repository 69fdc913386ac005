// Does a subject look like spam? Four built-in patterns, a capitals test, then the
// operator's patterns; the first rule that fires names the finding.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"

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

// The subject as the sender wrote it, from the form Exim logs it in: \ooo octal
// escapes (000 to 377) become the bytes they stand for, \n \r \t \b \v \f the
// control characters. Any other backslash, a \400-style value and a backslash at the
// end stay as they are. The parser has already undone \\ and \", so a subject that
// held a literal backslash before three octal digits decodes as that byte: no worse
// than a sender writing the byte itself.
std::string DecodeEximEscapes(std::string_view logged);

// Classifies `subject` (the T= value as the parser keeps it: Exim's escapes, any
// bytes). Every rule sees the decoded subject in two forms: normalised (NFKC, invalid
// bytes as U+FFFD) against the patterns as written, and folded (config/text_fold.h)
// against the patterns with folded literals; either form matching fires the rule.
// On plain ASCII the first form is the subject itself, so a subject that hit before
// still hits, and the folded form adds hits only through look-alikes ("0" for "o",
// "1" or "I" for "l", "rn" for "m"). The capitals test reads the decoded bytes.
// `userPatterns` are the operator's patterns in configuration order. Never fails,
// keeps nothing.
SpamVerdict CheckSpamSubject(std::string_view subject,
                             const std::vector<SpamPattern>& userPatterns);

// True when the subject has at least 10 bytes and more than 70 % of its letters
// (Unicode category L) are upper-case (Lu). Invalid UTF-8 bytes count as one U+FFFD
// each: neither letter nor upper-case.
bool isAggressiveCaps(std::string_view subject);

}  // namespace mw
