#include "config/text_fold.h"

#include <re2/re2.h>
#include <unicode/uspoof.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace mw {

namespace {

// Longer text is cut here before folding: subjects are far shorter (Exim logs at most
// 100 bytes of one), and the cut keeps the work bounded and ICU's int32 lengths safe.
constexpr size_t kMaxFoldBytes = 64 * 1024;

// Length of the valid UTF-8 sequence at the start of `s`, or a negative value when
// none begins there.
utf8proc_ssize_t DecodeOne(std::string_view s, utf8proc_int32_t* cp) {
  return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                          static_cast<utf8proc_ssize_t>(s.size()), cp);
}

// Length of the code point at the start of `s` (1 for an invalid byte).
size_t CodePointLength(std::string_view s) {
  utf8proc_int32_t cp;
  const utf8proc_ssize_t n = DecodeOne(s, &cp);
  return n > 0 ? static_cast<size_t>(n) : size_t{1};
}

std::string MapUtf8(std::string_view valid, int options) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                          static_cast<utf8proc_ssize_t>(valid.size()), &out,
                                          static_cast<utf8proc_option_t>(options));
  std::string result;
  if (n >= 0 && out != nullptr) {
    result.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  } else {
    result.assign(valid);  // only on allocation failure: the input is valid UTF-8
  }
  std::free(out);
  return result;
}

struct SpoofCloser {
  void operator()(USpoofChecker* sc) const { uspoof_close(sc); }
};

// One checker for the process, opened on first use and only read afterwards: ICU's
// skeleton function takes it const and is safe to call from several threads. Null when
// ICU's data cannot be loaded; folding then stops after the case folding.
const USpoofChecker* Checker() {
  static const std::unique_ptr<USpoofChecker, SpoofCloser> checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* sc = uspoof_open(&status);
    if (U_FAILURE(status)) {
      if (sc != nullptr) uspoof_close(sc);
      sc = nullptr;
    }
    return std::unique_ptr<USpoofChecker, SpoofCloser>(sc);
  }();
  return checker.get();
}

std::string Skeleton(const std::string& valid) {
  const USpoofChecker* sc = Checker();
  if (sc == nullptr || valid.empty()) return valid;
  // A skeleton is rarely longer than its input; one retry with the size ICU asks for.
  std::string out(valid.size() * 2 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uspoof_getSkeletonUTF8(sc, 0, valid.data(), static_cast<int32_t>(valid.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR && n > 0) {
    out.assign(static_cast<size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = uspoof_getSkeletonUTF8(sc, 0, valid.data(), static_cast<int32_t>(valid.size()), out.data(),
                               static_cast<int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status) || n < 0) return valid;
  out.resize(static_cast<size_t>(n));
  return out;
}

void AppendFoldedLiteral(std::string_view literal, std::string& out) {
  const std::string folded = FoldForMatching(literal);
  if (folded == literal) {
    out.append(literal);
  } else {
    out.append("(?:").append(RE2::QuoteMeta(folded)).append(")");
  }
}

// Copies from `p` through the first `close` (inclusive) or to the end; returns the
// position after what was copied.
size_t CopyThrough(std::string_view s, size_t p, char close, std::string& out) {
  const size_t e = s.find(close, p);
  const size_t end = e == std::string_view::npos ? s.size() : e + 1;
  out.append(s.substr(p, end - p));
  return end;
}

// The escape that starts at the backslash at `p`, copied as written.
size_t CopyEscape(std::string_view s, size_t p, std::string& out) {
  if (p + 1 >= s.size()) {
    out.push_back('\\');
    return s.size();
  }
  const char c = s[p + 1];
  size_t end = p + 1 + CodePointLength(s.substr(p + 1));
  if ((c == 'p' || c == 'P' || c == 'x') && end < s.size() && s[end] == '{') {
    const size_t close = s.find('}', end);
    end = close == std::string_view::npos ? s.size() : close + 1;
  } else if (c == 'p' || c == 'P') {
    end = std::min(s.size(), end + 1);  // \pL
  } else if (c == 'x') {
    end = std::min(s.size(), end + 2);  // \x41
  } else if (c >= '0' && c <= '7') {
    for (int i = 0; i < 2 && end < s.size() && s[end] >= '0' && s[end] <= '7'; ++i) ++end;
  } else if (c == 'Q') {
    const size_t close = s.find("\\E", end);
    end = close == std::string_view::npos ? s.size() : close + 2;
  }
  out.append(s.substr(p, end - p));
  return end;
}

// The character class that opens at `p`, copied as written.
size_t CopyClass(std::string_view s, size_t p, std::string& out) {
  size_t k = p + 1;
  if (k < s.size() && s[k] == '^') ++k;
  if (k < s.size() && s[k] == ']') ++k;  // a leading ] is a member
  while (k < s.size() && s[k] != ']') {
    if (s[k] == '\\') {
      std::string skipped;
      k = CopyEscape(s, k, skipped);
    } else if (s[k] == '[' && k + 1 < s.size() && s[k + 1] == ':') {
      const size_t close = s.find(":]", k + 2);
      k = close == std::string_view::npos ? k + 1 : close + 2;
    } else {
      ++k;
    }
  }
  const size_t end = k < s.size() ? k + 1 : s.size();
  out.append(s.substr(p, end - p));
  return end;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    utf8proc_int32_t cp;
    const utf8proc_ssize_t n = DecodeOne(text.substr(i), &cp);
    if (n > 0) {
      out.append(text.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

namespace {

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The skeleton of each ASCII character, as ICU gives it, and whether that is ASCII
// itself (all but "%", whose prototype is not). A skeleton maps each code point of the
// NFD text to its prototype and takes NFD of the result (UTS #39), and ASCII is its own
// NFD: the skeleton of ASCII text whose characters all have ASCII skeletons is then the
// concatenation of those. Built once, read only afterwards.
struct AsciiSkeletons {
  AsciiSkeletons() {
    for (size_t c = 0; c < of.size(); ++c) {
      of[c] = Skeleton(std::string(1, static_cast<char>(c)));
      ascii[c] = IsAscii(of[c]);
    }
  }
  // Whether the table folds `text`: all of it ASCII with ASCII skeletons.
  bool Folds(std::string_view text) const {
    return std::all_of(text.begin(), text.end(), [&](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b < 0x80 && ascii[b];
    });
  }
  std::array<std::string, 128> of;
  std::array<bool, 128> ascii{};
};

const AsciiSkeletons& AsciiSkeletonTable() {
  static const AsciiSkeletons table;
  return table;
}

}  // namespace

std::string Nfkc(std::string_view text) {
  const std::string_view cut = text.substr(0, kMaxFoldBytes);
  // ASCII is in NFKC already, and valid.
  if (IsAscii(cut)) return std::string(cut);
  return MapUtf8(ValidUtf8(cut), UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
}

std::string FoldForMatchingByUnicode(std::string_view text) {
  return Skeleton(
      MapUtf8(ValidUtf8(text.substr(0, kMaxFoldBytes)),
              UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD));
}

std::string FoldForMatching(std::string_view text) {
  const std::string_view cut = text.substr(0, kMaxFoldBytes);
  const AsciiSkeletons& table = AsciiSkeletonTable();
  if (!table.Folds(cut)) return FoldForMatchingByUnicode(text);
  // NFKC with full case folding leaves ASCII as it is but for A-Z, which fold to a-z
  // (whose skeletons the table has, ASCII all).
  std::string out;
  out.reserve(cut.size() + 8);
  for (char c : cut) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    out.append(table.of[static_cast<unsigned char>(lower)]);
  }
  return out;
}

std::string FoldPatternLiterals(std::string_view pattern) {
  const std::string valid = ValidUtf8(pattern);
  const std::string_view s = valid;
  std::string out;
  out.reserve(s.size() + 16);
  size_t p = 0;
  while (p < s.size()) {
    const char c = s[p];
    if (c == '\\') {
      p = CopyEscape(s, p, out);
    } else if (c == '[') {
      p = CopyClass(s, p, out);
    } else if (c == '(' && p + 1 < s.size() && s[p + 1] == '?') {
      // (?i) (?i:...) (?:...) (?P<name>...): the opener up to its ), : or >.
      if (p + 2 < s.size() && s[p + 2] == 'P') {
        p = CopyThrough(s, p, '>', out);
      } else {
        const size_t e = s.find_first_of(":)", p + 2);
        const size_t end = e == std::string_view::npos ? s.size() : e + 1;
        out.append(s.substr(p, end - p));
        p = end;
      }
    } else if (c == '{') {
      // A repetition count {n}, {n,} or {n,m}; any other { is a literal brace.
      size_t k = p + 1;
      while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') || s[k] == ',')) ++k;
      if (k > p + 1 && k < s.size() && s[k] == '}') {
        out.append(s.substr(p, k + 1 - p));
        p = k + 1;
      } else {
        out.push_back('{');
        ++p;
      }
    } else if (std::string_view(".*+?|()^$").find(c) != std::string_view::npos) {
      out.push_back(c);
      ++p;
    } else {
      const size_t n = CodePointLength(s.substr(p));
      AppendFoldedLiteral(s.substr(p, n), out);
      p += n;
    }
  }
  return out;
}

}  // namespace mw
