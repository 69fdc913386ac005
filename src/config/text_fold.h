// Text folded for matching: Unicode compatibility normalisation (NFKC), case folding
// and the confusable skeleton, so that look-alike letters from other scripts, full-width
// forms and the like compare equal to the plain letters they imitate. Subjects are
// folded before the spam patterns see them, and the patterns' literal characters are
// folded the same way when they are compiled.
//
// All functions are pure, thread-safe and take any bytes; work is linear in the input.
#pragma once

#include <string>
#include <string_view>

namespace mw {

// `text` with every byte that begins no valid UTF-8 sequence (stray continuation byte,
// overlong form, surrogate, value above U+10FFFF, sequence cut short) replaced by
// U+FFFD. Valid text comes back unchanged.
std::string ValidUtf8(std::string_view text);

// NFKC of `text` (invalid bytes replaced first): full-width letters become ASCII,
// ligatures split, compatibility forms become their plain letters.
std::string Nfkc(std::string_view text);

// NFKC, full case folding, then ICU's confusable skeleton (UTS #39). The result is NFD
// and mostly lower case, but the skeleton has prototypes of its own: "m" becomes "rn",
// "0" becomes "O", "1", "I" and "|" become "l", a Cyrillic "с" becomes "c".
std::string FoldForMatching(std::string_view text);
// FoldForMatching through utf8proc and ICU whatever the text. FoldForMatching takes a
// shorter way for plain ASCII, which gives the same bytes; tests compare the two.
std::string FoldForMatchingByUnicode(std::string_view text);

// An RE2 pattern whose literal characters are folded as FoldForMatching folds text,
// so that the result matches folded text wherever the pattern matched the text itself.
// Syntax is kept: escapes (\b, \s, \x41, \p{L}, \Q...\E), character classes [...],
// group openers such as (?i) or (?P<name>, repetition counts {n,m} and the operators.
// A literal that folds to more than one character is wrapped in (?:...), so a
// quantifier after it still applies to the whole. Letters inside a character class
// are left as written.
std::string FoldPatternLiterals(std::string_view pattern);

}  // namespace mw
