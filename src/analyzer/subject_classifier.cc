#include "analyzer/subject_classifier.h"

#include <utf8proc.h>

#include "config/text_fold.h"

namespace mw {

namespace {

// A pattern as written and with its literals folded; both compiled once.
struct TwoForms {
  explicit TwoForms(std::string_view pattern)
      : asWritten(pattern), folded(FoldPatternLiterals(pattern)) {}
  bool Matches(std::string_view text, std::string_view foldedText) const {
    return RE2::PartialMatch(text, asWritten) || RE2::PartialMatch(foldedText, folded);
  }
  RE2 asWritten;
  RE2 folded;
};

struct BuiltinPatterns {
  // UTF-8 mode: "(?i)" folds by Unicode simple case folding, which Latin-1 mode
  // would break. Subjects reach these patterns with invalid bytes replaced.
  TwoForms pharma{R"((?i)\b(viagra|cialis|online\s*pharmacy|sex|porn)\b)"};
  TwoForms lottery{
      R"((?i)\b(winner|congratulations|you'?ve\s*won|claim\s*now|claim\s*your|prize|reward|give\s*-?\s*away|giveaway|gift\s*card|voucher|promo\s*code|coupon\s*code|redeem)\b)"};
  TwoForms crypto{R"((?i)\b(crypto|bitcoin|airdrop|wallet|guaranteed\s*returns|btc|eth|usdt)\b)"};
  TwoForms spacedText{R"(\b([a-zA-Z]\s){4,}[a-zA-Z]\b)"};
};

const BuiltinPatterns& Builtins() {
  static const BuiltinPatterns patterns;
  return patterns;
}

// Length of the valid UTF-8 sequence at the start of `s`, or a negative value when
// none begins there. utf8proc rejects overlong forms, surrogates, values above
// U+10FFFF, stray continuation bytes and sequences cut short.
utf8proc_ssize_t DecodeOne(std::string_view s, utf8proc_int32_t* cp) {
  return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                          static_cast<utf8proc_ssize_t>(s.size()), cp);
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

void PrepareSubjectPatterns() { (void)Builtins(); }

std::string DecodeEximEscapes(std::string_view logged) {
  std::string out;
  out.reserve(logged.size());
  for (size_t k = 0; k < logged.size(); ++k) {
    const char c = logged[k];
    if (c != '\\' || k + 1 == logged.size()) {
      out.push_back(c);
      continue;
    }
    const char e = logged[k + 1];
    if (k + 3 < logged.size() && IsOctal(e) && e <= '3' && IsOctal(logged[k + 2]) &&
        IsOctal(logged[k + 3])) {
      out.push_back(static_cast<char>(((e - '0') << 6) | ((logged[k + 2] - '0') << 3) |
                                      (logged[k + 3] - '0')));
      k += 3;
      continue;
    }
    char control = 0;
    switch (e) {
      case 'n':
        control = '\n';
        break;
      case 'r':
        control = '\r';
        break;
      case 't':
        control = '\t';
        break;
      case 'b':
        control = '\b';
        break;
      case 'v':
        control = '\v';
        break;
      case 'f':
        control = '\f';
        break;
      default:
        break;
    }
    if (control != 0) {
      out.push_back(control);
      ++k;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isAggressiveCaps(std::string_view subject) {
  if (subject.size() < 10) return false;
  int64_t letters = 0;
  int64_t upper = 0;
  size_t i = 0;
  while (i < subject.size()) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = DecodeOne(subject.substr(i), &cp);
    if (n <= 0) {
      ++i;  // one U+FFFD: no letter
      continue;
    }
    i += static_cast<size_t>(n);
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LU:
        ++upper;
        ++letters;
        break;
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
        ++letters;
        break;
      default:
        break;
    }
  }
  if (letters == 0) return false;
  return static_cast<double>(upper) / static_cast<double>(letters) > 0.7;
}

SpamVerdict CheckSpamSubject(std::string_view subject,
                             const std::vector<SpamPattern>& userPatterns) {
  if (subject.empty()) return {};
  const std::string decoded = DecodeEximEscapes(subject);
  // RE2 in UTF-8 mode lets neither `.` nor negated classes match an invalid byte;
  // as U+FFFD each is one character that is neither a word character nor white space.
  const std::string text = Nfkc(decoded);
  const std::string folded = FoldForMatching(decoded);

  const BuiltinPatterns& b = Builtins();
  if (b.pharma.Matches(text, folded)) return {true, kLabelPharma};
  if (b.lottery.Matches(text, folded)) return {true, kLabelLottery};
  if (b.crypto.Matches(text, folded)) return {true, kLabelCrypto};
  if (b.spacedText.Matches(text, folded)) return {true, kLabelSpaced};
  // The capitals test reads the decoded bytes: its length gate counts them.
  if (isAggressiveCaps(decoded)) return {true, kLabelCaps};
  for (const SpamPattern& p : userPatterns) {
    if (p.asWritten && RE2::PartialMatch(text, *p.asWritten)) return {true, kLabelUser};
    if (p.folded && RE2::PartialMatch(folded, *p.folded)) return {true, kLabelUser};
  }
  return {};
}

}  // namespace mw
