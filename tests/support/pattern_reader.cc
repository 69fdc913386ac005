#include "support/pattern_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "maillog/line_parser.h"
#include "maillog/line_scan.h"

namespace mw::testing {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsWord(char c) { return IsDigit(c) || IsUpper(c) || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Offset of the first line feed in s[from, end), or `end`. `.` stops there.
size_t LineFeedOrEnd(std::string_view s, size_t from, size_t end) {
  if (from >= end) return end;
  const void* p = std::memchr(s.data() + from, '\n', end - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : end;
}

}  // namespace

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

void PatternExtractKV(std::string_view rest, EmailTransaction& record) {
  KVMatch m;
  size_t pos = 0;
  while (NextKV(rest, pos, &m)) {
    pos = m.end;
    if (m.key.size() != 1) continue;
    std::string_view value = m.value;
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    std::string_view ip;
    switch (m.key[0]) {
      case 'A':
        record.AuthUser.assign(value);
        break;
      case 'H':
        if (FindHostIP(rest, &ip)) record.IP.assign(ip);
        break;
      case 'P':
        record.Protocol.assign(value);
        break;
      case 'T':
        record.EmailSubject.assign(ScanSubject(rest));
        break;
      case 'U':
        record.User.assign(value);
        break;
      default:
        break;
    }
  }
}

void PatternReader::ProcessLine(std::string_view line) {
  LineMatch m;
  if (!MatchLine(line, &m)) {
    std::string_view dir;
    if (ContainsCwd(line) && FindCwd(line, &dir)) pending_cwd_.assign(TrimUnicodeSpace(dir));
    return;
  }
  auto [it, fresh] = records_.try_emplace(std::string(m.id));
  if (fresh) {
    it->second.MessageID.assign(m.id);
    it->second.Timestamp.assign(m.time);
  }
  EmailTransaction& record = it->second;
  if (!pending_cwd_.empty()) {
    record.CWD = pending_cwd_;
    pending_cwd_.clear();
  }
  if (m.flag == "<=") {
    record.Sender.assign(m.rest.substr(0, m.rest.find(' ')));
    record.LogLines.assign(line);
    PatternExtractKV(m.rest, record);
    arrivals_.push_back(record);
  } else if (m.flag == "Completed") {
    record.Status = "Completed";
  }
}

}  // namespace mw::testing
