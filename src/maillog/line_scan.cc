#include "maillog/line_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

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
inline bool IsSpace(char c) { return Is(c, kSpace); }
inline bool IsFlagChar(char c) { return Is(c, kFlag); }

// Offset of the first line feed in s[from, end), or `end`. `.` stops there.
size_t LineFeedOrEnd(std::string_view s, size_t from, size_t end) {
  if (from >= end) return end;
  const void* p = std::memchr(s.data() + from, '\n', end - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : end;
}

}  // namespace

namespace {

// Eight bytes of `p` as a little-endian word: byte k of the text is bits 8k..8k+7.
inline uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The stamp's shape, "dddd-dd-dd dd:dd:dd", tested on eight bytes at `at` at once. A
// byte XOR its expected value (a separator itself, '0' for a digit) must be below its
// limit (1 for a separator, 10 for a digit): adding 0x80 - limit sets the high bit of
// every byte at or over its limit. A byte that had its high bit set already fails by
// that bit; its carry into the next byte can only make that one fail too.
struct ShapeWord {
  uint64_t expected = 0;
  uint64_t addend = 0;
};
constexpr ShapeWord MakeShapeWord(size_t at) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  ShapeWord w;
  for (size_t k = 0; k < 8; ++k) {
    const char c = kShape[at + k];
    const uint64_t expected = c == 'd' ? '0' : static_cast<unsigned char>(c);
    const uint64_t limit = c == 'd' ? 10 : 1;
    w.expected |= expected << (8 * k);
    w.addend |= (0x80 - limit) << (8 * k);
  }
  return w;
}
// Bytes 0-7, 8-15 and 11-18 (overlapping, so that no load reads past the 19 bytes).
constexpr ShapeWord kShapeWords[3] = {MakeShapeWord(0), MakeShapeWord(8), MakeShapeWord(11)};

inline bool FitsShape(uint64_t w, const ShapeWord& s) {
  const uint64_t a = w ^ s.expected;
  return ((a | (a + s.addend)) & 0x8080808080808080ULL) == 0;
}

bool HasStampShape(const char* p) {
  return FitsShape(Load8(p), kShapeWords[0]) && FitsShape(Load8(p + 8), kShapeWords[1]) &&
         FitsShape(Load8(p + 11), kShapeWords[2]);
}

}  // namespace

LogStamp ReadLogStamp(std::string_view s) {
  LogStamp st;
  // Every line is read for its stamp at least once: eight-byte words, not 19 tests.
  if (s.size() < 20 || !HasStampShape(s.data())) return st;
  size_t i = 19;
  if (s[i] == '.' && s.size() >= i + 5 && IsDigit(s[i + 1]) && IsDigit(s[i + 2]) &&
      IsDigit(s[i + 3])) {
    i += 4;
  }
  if (i >= s.size() || s[i] != ' ') return st;
  size_t end = i + 1;
  // " +hhmm " or " -hhmm ": the offset. Only Exim writes here, and an ID never starts
  // with a sign followed by four digits and a space... except that "-" is an ID
  // character: MatchLine tries the line without the offset too.
  if (s.size() >= i + 7 && (s[i + 1] == '+' || s[i + 1] == '-') && IsDigit(s[i + 2]) &&
      IsDigit(s[i + 3]) && IsDigit(s[i + 4]) && IsDigit(s[i + 5]) && s[i + 6] == ' ') {
    st.offset = s.substr(i + 1, 5);
    end = i + 7;
  }
  st.time = s.substr(0, 19);
  st.size = end;
  return st;
}

bool HasLogStamp(std::string_view s) {
  // ReadLogStamp's tests without the offset, which makes no stamp and spoils none.
  if (s.size() < 20 || !HasStampShape(s.data())) return false;
  if (s[19] == ' ') return true;
  return s[19] == '.' && s.size() >= 24 && IsDigit(s[20]) && IsDigit(s[21]) && IsDigit(s[22]) &&
         s[23] == ' ';
}

size_t AfterStampAndPid(std::string_view s, std::string_view* pid) {
  return AfterStampAndPid(s, ReadLogStamp(s), pid);
}

size_t AfterStampAndPid(std::string_view s, const LogStamp& stamp, std::string_view* pid) {
  const size_t at = stamp.size;
  if (at == 0) return 0;
  if (at < s.size() && s[at] == '[') {
    size_t k = at + 1;
    while (k < s.size() && IsDigit(s[k])) ++k;
    if (k > at + 1 && s.compare(k, 2, "] ") == 0) {
      if (pid != nullptr) *pid = s.substr(at + 1, k - at - 1);
      return k + 2;
    }
  }
  if (pid != nullptr) *pid = {};
  return at;
}

namespace {

// kLinePattern from `i`, the first byte after the stamp and its space.
bool MatchAfterStamp(std::string_view s, size_t i, LineMatch* m) {
  const size_t n = s.size();
  // "[" is no ID character, so a bracket here can only open the process number.
  size_t pid_begin = i;
  size_t pid_end = i;
  if (i < n && s[i] == '[') {
    pid_begin = ++i;
    while (i < n && IsDigit(s[i])) ++i;
    if (i == pid_begin || i + 1 >= n || s[i] != ']' || s[i + 1] != ' ') return false;
    pid_end = i;
    i += 2;
  }
  // [a-zA-Z0-9-]+ cannot take the space, so it is the whole run before that space.
  const size_t id_begin = i;
  // Eight bytes a step while all are ID characters (an ID has 16 or 23), then bytewise.
  while (i + 8 <= n) {
    const auto c = [&](size_t k) { return kClasses[static_cast<uint8_t>(s[i + k])]; };
    if ((c(0) & c(1) & c(2) & c(3) & c(4) & c(5) & c(6) & c(7) & kIdChar) == 0) break;
    i += 8;
  }
  while (i < n && IsIdChar(s[i])) ++i;
  if (i == id_begin || i == n || s[i] != ' ') return false;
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
  m->pid = s.substr(pid_begin, pid_end - pid_begin);
  m->id = s.substr(id_begin, id_end - id_begin);
  m->flag = s.substr(flag_begin, flag_end - flag_begin);
  m->rest = s.substr(i, rest_end - i);
  return true;
}

}  // namespace

bool MatchLine(std::string_view s, LineMatch* m) { return MatchLine(s, ReadLogStamp(s), m); }

bool MatchLine(std::string_view s, const LogStamp& st, LineMatch* m) {
  if (st.size == 0) return false;
  if (MatchAfterStamp(s, st.size, m)) return true;
  // The pattern's offset is optional: " -hhmm " not followed by an ID is read again as
  // an ID ("-" is an ID character) after the stamp without it.
  return !st.offset.empty() && MatchAfterStamp(s, st.size - 6, m);
}

}  // namespace mw
