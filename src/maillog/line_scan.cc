#include "maillog/line_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mw {

namespace {

// Byte classes of the patterns, one table lookup each.
enum : uint8_t {
  kDigit = 1,   // \d
  kUpper = 2,   // [A-Z]
  kIdChar = 4,  // [a-zA-Z0-9-]
  kWord = 8,    // \b's word characters: [0-9A-Za-z_]
  kSpace = 16,  // \s: exactly tab, line feed, form feed, carriage return, space
  kFlag = 32,   // [<=|=>|\->|\*\*]: the characters < = | > - *
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (size_t c = '0'; c <= '9'; ++c) t[c] |= kDigit | kIdChar | kWord;
  for (size_t c = 'A'; c <= 'Z'; ++c) t[c] |= kUpper | kIdChar | kWord;
  for (size_t c = 'a'; c <= 'z'; ++c) t[c] |= kIdChar | kWord;
  t['-'] |= kIdChar | kFlag;
  t['_'] |= kWord;
  for (char c : {' ', '\t', '\n', '\f', '\r'}) t[static_cast<uint8_t>(c)] |= kSpace;
  for (char c : {'<', '=', '|', '>', '*'}) t[static_cast<uint8_t>(c)] |= kFlag;
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

inline bool Is(char c, uint8_t cls) { return (kClasses[static_cast<uint8_t>(c)] & cls) != 0; }
inline bool IsDigit(char c) { return Is(c, kDigit); }
inline bool IsUpper(char c) { return Is(c, kUpper); }
inline bool IsIdChar(char c) { return Is(c, kIdChar); }
inline bool IsWord(char c) { return Is(c, kWord); }
inline bool IsSpace(char c) { return Is(c, kSpace); }
inline bool IsFlagChar(char c) { return Is(c, kFlag); }

// Offset of the first line feed in s[from, end), or `end`. `.` stops there.
size_t LineFeedOrEnd(std::string_view s, size_t from, size_t end) {
  if (from >= end) return end;
  const void* p = std::memchr(s.data() + from, '\n', end - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : end;
}

}  // namespace

bool MatchLine(std::string_view s, LineMatch* m) {
  // "dddd-dd-dd dd:dd:dd " (20 bytes), then an ID, a space and a flag.
  static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd ";
  const size_t n = s.size();
  if (n < 23) return false;
  for (size_t i = 0; i < 20; ++i) {
    if (kShape[i] == 'd' ? !IsDigit(s[i]) : s[i] != kShape[i]) return false;
  }
  // [a-zA-Z0-9-]+ cannot take the space, so it is the whole run before that space.
  size_t i = 20;
  while (i < n && IsIdChar(s[i])) ++i;
  if (i == 20 || i == n || s[i] != ' ') return false;
  const size_t id_end = i++;
  // The flag: the greedy class run wins whenever it is non-empty, since \s*(.*)
  // matches whatever follows; only then is "Completed" tried.
  const size_t flag_begin = i;
  while (i < n && IsFlagChar(s[i])) ++i;
  if (i == flag_begin) {
    if (s.substr(i, 9) != "Completed") return false;
    i += 9;
  }
  const size_t flag_end = i;
  while (i < n && IsSpace(s[i])) ++i;
  const size_t rest_end = LineFeedOrEnd(s, i, n);
  m->time = s.substr(0, 19);
  m->id = s.substr(20, id_end - 20);
  m->flag = s.substr(flag_begin, flag_end - flag_begin);
  m->rest = s.substr(i, rest_end - i);
  return true;
}

bool NextKV(std::string_view t, size_t pos, KVMatch* m) {
  const size_t n = t.size();
  size_t from = pos;
  while (from < n) {
    const void* p = std::memchr(t.data() + from, '=', n - from);
    if (p == nullptr) return false;
    const size_t eq = static_cast<size_t>(static_cast<const char*>(p) - t.data());
    from = eq + 1;
    // A key ending at this '=' is the whole upper-case run before it: a shorter one
    // would follow a letter and so stand at no word boundary.
    size_t k = eq;
    while (k > pos && IsUpper(t[k - 1])) --k;
    if (k == eq) continue;
    if (k > 0 && IsWord(t[k - 1])) continue;
    if (eq + 1 == n || t[eq + 1] == ' ') continue;  // neither value form can start
    size_t end;
    const void* q = nullptr;
    if (t[eq + 1] == '"') q = std::memchr(t.data() + eq + 2, '"', n - (eq + 2));
    if (q != nullptr) {
      end = static_cast<size_t>(static_cast<const char*>(q) - t.data()) + 1;
    } else {
      end = eq + 1;
      while (end < n && t[end] != ' ') ++end;
    }
    m->begin = k;
    m->end = end;
    m->key = t.substr(k, eq - k);
    m->value = t.substr(eq + 1, end - (eq + 1));
    return true;
  }
  return false;
}

bool ContainsCwd(std::string_view line) {
  const char* p = line.data();
  const size_t n = line.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen start positions at a time: "cwd=" starts at i + j when byte j of each of
  // the four shifted blocks matches its letter.
  const __m128i c = _mm_set1_epi8('c');
  const __m128i w = _mm_set1_epi8('w');
  const __m128i d = _mm_set1_epi8('d');
  const __m128i eq = _mm_set1_epi8('=');
  for (; i + 19 <= n; i += 16) {
    const auto at = [&](size_t k) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k));
    };
    __m128i hit = _mm_cmpeq_epi8(at(0), c);
    hit = _mm_and_si128(hit, _mm_cmpeq_epi8(at(1), w));
    hit = _mm_and_si128(hit, _mm_cmpeq_epi8(at(2), d));
    hit = _mm_and_si128(hit, _mm_cmpeq_epi8(at(3), eq));
    if (_mm_movemask_epi8(hit) != 0) return true;
  }
#endif
  for (; i + 4 <= n; ++i) {
    if (p[i] == 'c' && p[i + 1] == 'w' && p[i + 2] == 'd' && p[i + 3] == '=') return true;
  }
  return false;
}

bool FindCwd(std::string_view line, std::string_view* dir) {
  size_t from = 0;
  while (true) {
    const size_t at = line.find("cwd=", from);
    if (at == std::string_view::npos) return false;
    size_t end = at + 4;
    while (end < line.size() && line[end] != ' ') ++end;
    if (end > at + 4) {
      *dir = line.substr(at + 4, end - (at + 4));
      return true;
    }
    from = at + 1;
  }
}

std::string_view ScanSubject(std::string_view rest) {
  // \bT=: "T=" at the start or after a byte that is not a word character.
  size_t at = 0;
  while (true) {
    at = rest.find("T=", at);
    if (at == std::string_view::npos) return {};
    if (at == 0 || !IsWord(rest[at - 1])) break;
    ++at;
  }
  const std::string_view after = rest.substr(at + 2);
  const size_t n = after.size();

  if (n > 0 && after[0] == '"') {
    // ^"(.*?)": up to the next quote, unless a line feed comes first.
    const size_t close = after.find_first_of("\"\n", 1);
    if (close == std::string_view::npos || after[close] == '\n') return {};
    return after.substr(1, close - 1);
  }

  size_t k = after.find(" for ");
  if (k != std::string_view::npos) {
    // ^(.*?) for \S+@: the first " for " before any line feed whose following run of
    // non-space characters holds an '@' after at least one character.
    const size_t lf = LineFeedOrEnd(after, 0, n);
    for (; k != std::string_view::npos && k <= lf; k = after.find(" for ", k + 1)) {
      if (k == lf) break;  // `.*?` cannot take the line feed
      size_t j = k + 5;
      const size_t run_begin = j;
      while (j < n && !IsSpace(after[j])) {
        if (after[j] == '@' && j > run_begin) return after.substr(0, k);
        ++j;
      }
    }
    return {};
  }

  // ^(\S+)
  size_t j = 0;
  while (j < n && !IsSpace(after[j])) ++j;
  return after.substr(0, j);
}

namespace {

// First position >= p where `found` holds, for queries with non-decreasing p: each
// byte is examined at most once over all queries of one stream.
template <typename Pred>
class ForwardSearch {
 public:
  ForwardSearch(std::string_view t, Pred found) : t_(t), found_(found) {}
  size_t From(size_t p) {
    if (p <= answer_ && answer_ != kUnsearched) return answer_;
    size_t k = std::max(p, scanned_);
    while (k < t_.size() && !found_(k)) ++k;
    scanned_ = k;
    answer_ = k;  // t_.size() when there is none
    return k;
  }

 private:
  static constexpr size_t kUnsearched = static_cast<size_t>(-1);
  std::string_view t_;
  Pred found_;
  size_t scanned_ = 0;
  size_t answer_ = kUnsearched;
};

}  // namespace

bool FindHostIP(std::string_view t, std::string_view* ip) {
  // H=.*?\[([^]]+)\]:\d+.*?\sA=  (leftmost match, then the shortest .*?)
  //
  // Whether a '[' at b can carry the rest of a match does not depend on the "H=":
  // [^]]+ runs to the first ']' after b (at least one byte), then ":" and a digit
  // must follow, and a \sA= must come later with no line feed before its \s. For an
  // "H=" at s the candidates are the '[' after it up to the next line feed (`.*?`
  // cannot cross one), and the first candidate that works gives the groups. A later
  // "H=" before that line feed has only a subset of those candidates, so after a
  // failure the search goes on behind the line feed. All positions asked of the
  // searches below grow, so the scan is linear.
  const size_t n = t.size();
  ForwardSearch next_lf_seg(t, [&](size_t k) { return t[k] == '\n'; });
  ForwardSearch next_lf_tail(t, [&](size_t k) { return t[k] == '\n'; });
  ForwardSearch next_close(t, [&](size_t k) { return t[k] == ']'; });
  ForwardSearch next_auth(t, [&](size_t k) {
    return k + 2 < n && IsSpace(t[k]) && t[k + 1] == 'A' && t[k + 2] == '=';
  });

  size_t pos = 0;
  while (pos < n) {
    const size_t s = t.find("H=", pos);
    if (s == std::string_view::npos) return false;
    const size_t seg_end = next_lf_seg.From(s + 2);
    for (size_t b = t.find('[', s + 2); b != std::string_view::npos && b < seg_end;
         b = t.find('[', b + 1)) {
      const size_t c = next_close.From(b + 1);
      if (c == n) return false;  // no ']' after this or any later '['
      if (c < b + 2 || c + 2 >= n || t[c + 1] != ':' || !IsDigit(t[c + 2])) continue;
      const size_t k = next_auth.From(c + 3);
      if (k == n) continue;
      if (next_lf_tail.From(c + 3) < k) continue;
      *ip = t.substr(b + 1, c - (b + 1));
      return true;
    }
    pos = seg_end + 1;
  }
  return false;
}

}  // namespace mw
