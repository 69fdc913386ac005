#include "analyzer/subject_classifier.h"

#include <utf8proc.h>

namespace mw {

namespace {

struct BuiltinPatterns {
  // UTF-8 mode: "(?i)" folds by Unicode simple case folding, which Latin-1 mode
  // would break. Subjects reach these patterns with invalid bytes replaced.
  RE2 pharma{R"((?i)\b(viagra|cialis|online\s*pharmacy|sex|porn)\b)"};
  RE2 lottery{
      R"((?i)\b(winner|congratulations|you'?ve\s*won|claim\s*now|claim\s*your|prize|reward|give\s*-?\s*away|giveaway|gift\s*card|voucher|promo\s*code|coupon\s*code|redeem)\b)"};
  RE2 crypto{R"((?i)\b(crypto|bitcoin|airdrop|wallet|guaranteed\s*returns|btc|eth|usdt)\b)"};
  RE2 spacedText{R"(\b([a-zA-Z]\s){4,}[a-zA-Z]\b)"};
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

// RE2 in UTF-8 mode lets neither `.` nor negated classes match an invalid byte (and
// accepts some invalid forms as characters). Replacing each invalid byte by U+FFFD
// makes every byte that begins no valid sequence one character that is neither a word
// character nor white space, as the patterns expect. Returns false (and leaves `out`
// alone) when the subject is valid already.
bool ReplaceInvalidBytes(std::string_view subject, std::string& out) {
  size_t i = 0;
  utf8proc_int32_t cp;
  while (i < subject.size()) {
    if (static_cast<unsigned char>(subject[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8proc_ssize_t n = DecodeOne(subject.substr(i), &cp);
    if (n <= 0) break;
    i += static_cast<size_t>(n);
  }
  if (i == subject.size()) return false;
  out.assign(subject.substr(0, i));
  while (i < subject.size()) {
    utf8proc_ssize_t n = DecodeOne(subject.substr(i), &cp);
    if (n > 0) {
      out.append(subject.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return true;
}

}  // namespace

void PrepareSubjectPatterns() { (void)Builtins(); }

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
                             const std::vector<std::shared_ptr<const RE2>>& userPatterns) {
  if (subject.empty()) return {};
  std::string repaired;
  const std::string_view text = ReplaceInvalidBytes(subject, repaired) ? repaired : subject;

  const BuiltinPatterns& b = Builtins();
  if (RE2::PartialMatch(text, b.pharma)) return {true, kLabelPharma};
  if (RE2::PartialMatch(text, b.lottery)) return {true, kLabelLottery};
  if (RE2::PartialMatch(text, b.crypto)) return {true, kLabelCrypto};
  if (RE2::PartialMatch(text, b.spacedText)) return {true, kLabelSpaced};
  // The capitals test reads the original bytes: its length gate counts them.
  if (isAggressiveCaps(subject)) return {true, kLabelCaps};
  for (const std::shared_ptr<const RE2>& re : userPatterns) {
    if (re && RE2::PartialMatch(text, *re)) return {true, kLabelUser};
  }
  return {};
}

}  // namespace mw
