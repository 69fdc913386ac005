#include "maillog/line_scan.h"

#include <cstring>

namespace mw {

namespace {

RE2::Options Latin1Options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

RE2::Options Latin1() {
  static const RE2::Options options = Latin1Options();
  return options;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsIdChar(char c) { return IsDigit(c) || IsUpper(c) || (c >= 'a' && c <= 'z') || c == '-'; }
// \b's word characters: ASCII letters, digits and underscore.
inline bool IsWord(char c) { return IsDigit(c) || IsUpper(c) || (c >= 'a' && c <= 'z') || c == '_'; }
// \s: exactly tab, line feed, form feed, carriage return and space.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// The class [<=|=>|\->|\*\*]: the characters < = | > - *.
inline bool IsFlagChar(char c) {
  return c == '<' || c == '=' || c == '|' || c == '>' || c == '-' || c == '*';
}

// Offset of the first line feed in s[from, end), or `end`. `.` stops there.
size_t LineFeedOrEnd(std::string_view s, size_t from, size_t end) {
  if (from >= end) return end;
  const void* p = std::memchr(s.data() + from, '\n', end - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : end;
}

}  // namespace

LinePatterns::LinePatterns()
    : lineRegex(kLinePattern, Latin1()),
      kvRegex(kKVPattern, Latin1()),
      cwdRegex(kCwdPattern, Latin1()),
      hostIPRegex(kHostIPPattern, Latin1()),
      subjectKeyRegex(kSubjectKeyPattern, Latin1()),
      quotedSubjectRegex(kQuotedSubjectPattern, Latin1()),
      forSubjectRegex(kForSubjectPattern, Latin1()),
      wordSubjectRegex(kWordSubjectPattern, Latin1()) {}

const LinePatterns& LinePatterns::Get() {
  static const LinePatterns patterns;
  return patterns;
}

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

bool FindHostIP(std::string_view rest, std::string_view* ip) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(rest, LinePatterns::Get().hostIPRegex, &group)) return false;
  *ip = std::string_view(group.data(), group.size());
  return true;
}

}  // namespace mw
