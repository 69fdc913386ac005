#include "maillog/line_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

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

bool IsDigitByte(char c) { return IsDigit(c); }
bool IsUpperByte(char c) { return IsUpper(c); }

bool HasLogStamp(std::string_view s) {
  static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd ";
  if (s.size() < 20) return false;
  for (size_t i = 0; i < 20; ++i) {
    if (kShape[i] == 'd' ? !IsDigit(s[i]) : s[i] != kShape[i]) return false;
  }
  return true;
}

bool MatchLine(std::string_view s, LineMatch* m) {
  // "dddd-dd-dd dd:dd:dd " (20 bytes), then an ID, a space and a flag.
  const size_t n = s.size();
  if (n < 23 || !HasLogStamp(s)) return false;
  size_t i = 20;
  // "[" is no ID character, so a bracket here can only open the process number.
  size_t pid_begin = i;
  size_t pid_end = i;
  if (s[i] == '[') {
    pid_begin = ++i;
    while (i < n && IsDigit(s[i])) ++i;
    if (i == pid_begin || i + 1 >= n || s[i] != ']' || s[i + 1] != ' ') return false;
    pid_end = i;
    i += 2;
  }
  // [a-zA-Z0-9-]+ cannot take the space, so it is the whole run before that space.
  const size_t id_begin = i;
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

}  // namespace mw
