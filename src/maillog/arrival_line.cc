#include "maillog/arrival_line.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "maillog/line_scan.h"

namespace mw {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The first byte of t[p, n) that is a space or a double quote, or n. A word at a time:
// the fields of an arrival are read by their tokens, and tokens are most of its bytes.
size_t SpaceOrQuote(std::string_view t, size_t p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const size_t n = t.size();
  const char* d = t.data();
  for (; p + 8 <= n; p += 8) {
    uint64_t w;
    std::memcpy(&w, d + p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const uint64_t sp = w ^ (kOnes * ' ');
    const uint64_t qu = w ^ (kOnes * '"');
    // A zero byte in either: its high bit set here. A borrow can mark bytes above the
    // first zero byte too, never below it, so the lowest mark is exact.
    const uint64_t hit = ((sp - kOnes) & ~sp & kHighs) | ((qu - kOnes) & ~qu & kHighs);
    if (hit != 0) return p + static_cast<size_t>(std::countr_zero(hit) / 8);
  }
  while (p < n && t[p] != ' ' && t[p] != '"') ++p;
  return p;
}

// The end of the token that starts at `p`: the first space outside a quoted part, or
// the end of the text. A quote that is never closed runs to the end.
size_t TokenEnd(std::string_view t, size_t p) {
  const size_t n = t.size();
  while ((p = SpaceOrQuote(t, p)) < n && t[p] == '"') {
    ++p;
    while (p < n && t[p] != '"') p += t[p] == '\\' ? size_t{2} : size_t{1};
    if (p >= n) return n;
    ++p;
  }
  return p;
}

// The offset just past the closing quote of the quoted part that opens at `p`, or npos
// when it is never closed.
size_t QuoteEnd(std::string_view t, size_t p) {
  for (size_t k = p + 1; k < t.size(); ++k) {
    if (t[k] == '\\') {
      ++k;
    } else if (t[k] == '"') {
      return k + 1;
    }
  }
  return std::string_view::npos;
}

std::string_view StripQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

bool IsAddressByte(char c) {
  return IsDigitByte(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// The H= value that starts at `p`. Returns the end of the host group; `ip` is set when
// its last part is a well-formed bracketed address.
size_t ReadHost(std::string_view t, size_t p, std::string_view* ip) {
  const size_t n = t.size();
  // The host name from the reverse lookup, when there is one.
  if (p < n && t[p] != '(' && t[p] != '[') {
    p = TokenEnd(t, p);
    if (p >= n) return n;
    ++p;
  }
  // The HELO name, in parentheses.
  if (p < n && t[p] == '(') {
    const size_t e = TokenEnd(t, p);
    if (t[e - 1] != ')' || e >= n) return e;
    p = e + 1;
  }
  if (p >= n || t[p] != '[') return p < n ? TokenEnd(t, p) : n;
  const size_t e = TokenEnd(t, p);
  size_t close = p + 1;
  while (close < e && IsAddressByte(t[close])) ++close;
  if (close == p + 1 || close >= e || t[close] != ']') return e;
  size_t k = close + 1;
  if (k < e) {
    if (t[k] != ':' || k + 1 == e) return e;
    for (++k; k < e; ++k) {
      if (!IsDigitByte(t[k])) return e;
    }
  }
  *ip = t.substr(p + 1, close - (p + 1));
  return e;
}

// The subject of an unquoted T= value that starts at `p`, and where the fields go on
// (npos when the subject ran into the recipient list).
std::string_view UnquotedSubject(std::string_view t, size_t p, size_t* next) {
  const std::string_view after = t.substr(p);
  // The words before the first " for " that is followed by an address with "@".
  for (size_t k = after.find(" for "); k != std::string_view::npos;
       k = after.find(" for ", k + 1)) {
    size_t j = k + 5;
    const size_t run_begin = j;
    while (j < after.size() && !IsSpace(after[j])) {
      if (after[j] == '@' && j > run_begin) {
        *next = std::string_view::npos;
        return after.substr(0, k);
      }
      ++j;
    }
  }
  const size_t e = TokenEnd(t, p);
  *next = e;
  if (after.find(" for ") != std::string_view::npos) return {};
  return t.substr(p, e - p);
}

// Into `out`, whose storage is kept from one arrival to the next.
void Unescape(std::string_view inner, std::string& out) {
  out.clear();
  size_t k = 0;
  while (k < inner.size()) {
    const size_t bs = inner.find('\\', k);
    if (bs == std::string_view::npos) {
      out.append(inner.substr(k));
      break;
    }
    out.append(inner.substr(k, bs - k));
    k = bs;
    if (k + 1 < inner.size() && (inner[k + 1] == '"' || inner[k + 1] == '\\')) ++k;
    out.push_back(inner[k]);
    ++k;
  }
}

// One pass over the fields of an arrival; `on_field` gets each KEY=value field with its
// value's offset, and may return a position to go on from (npos: stop).
struct Field {
  std::string_view key;
  size_t value_begin;
};

template <typename OnField>
void ForEachField(std::string_view t, OnField on_field) {
  const size_t n = t.size();
  size_t p = TokenEnd(t, 0);  // past the envelope sender
  while (p < n) {
    if (t[p] == ' ') {
      ++p;
      continue;
    }
    if (t.compare(p, 3, "for") == 0 && (p + 3 == n || t[p + 3] == ' ')) return;
    size_t k = p;
    while (k < n && IsUpperByte(t[k])) ++k;
    if (k > p && k < n && t[k] == '=') {
      p = on_field(Field{t.substr(p, k - p), k + 1});
      if (p == std::string_view::npos) return;
      continue;
    }
    p = TokenEnd(t, p);
  }
}

// Where the fields go on after the value of `f`: past the host group of H=, past a
// subject (quoted, or the words of an unquoted one), else past the value's token.
size_t ValueEnd(std::string_view t, const Field& f) {
  const size_t v = f.value_begin;
  if (f.key == "H") {
    std::string_view ip;
    return ReadHost(t, v, &ip);
  }
  if (f.key == "T" && !(v < t.size() && t[v] == '"')) {
    size_t next = 0;
    UnquotedSubject(t, v, &next);
    return next;
  }
  return TokenEnd(t, v);
}

}  // namespace

bool ReadDirectoryLine(std::string_view line, std::string_view* dir) {
  const size_t i = AfterStampAndPid(line, nullptr);
  if (i == 0) return false;
  if (line.compare(i, 4, "cwd=") != 0) return false;
  const size_t begin = i + 4;
  size_t end = begin;
  while (end < line.size() && line[end] != ' ') ++end;
  *dir = line.substr(begin, end - begin);
  return true;
}

std::string_view EnvelopeSender(std::string_view rest) { return rest.substr(0, TokenEnd(rest, 0)); }

void extractKV(std::string_view rest, EmailTransaction& record) {
  std::string_view host_ip;
  bool host_ip_found = false;
  bool auth_after_host = false;
  ForEachField(rest, [&](const Field& f) -> size_t {
    const size_t v = f.value_begin;
    // The keys read here are one letter: other keys (CV, DN, ...) only need their end.
    const char key = f.key.size() == 1 ? f.key[0] : '\0';
    if (key == 'H') {
      std::string_view ip;
      const size_t end = ReadHost(rest, v, &ip);
      host_ip = ip;
      host_ip_found = !ip.empty();
      auth_after_host = false;
      return end;
    }
    if (key == 'T') {
      if (v < rest.size() && rest[v] == '"') {
        const size_t close = QuoteEnd(rest, v);
        if (close == std::string_view::npos) {
          record.EmailSubject.clear();
          return rest.size();  // an unclosed quote runs to the end, as in TokenEnd
        }
        Unescape(rest.substr(v + 1, close - v - 2), record.EmailSubject);
        // The token goes on past the closing quote as TokenEnd(rest, v) would: the same
        // quoted part, not read twice.
        return TokenEnd(rest, close);
      }
      size_t next = 0;
      record.EmailSubject.assign(UnquotedSubject(rest, v, &next));
      return next;
    }
    const size_t end = TokenEnd(rest, v);
    if (key != 'A' && key != 'P' && key != 'U') return end;
    const std::string_view value = StripQuotes(rest.substr(v, end - v));
    if (key == 'A') {
      record.AuthUser.assign(value);
      auth_after_host = true;
    } else if (key == 'P') {
      record.Protocol.assign(value);
    } else {
      record.User.assign(value);
    }
    return end;
  });
  if (host_ip_found && auth_after_host) record.IP.assign(host_ip);
}

bool HasField(std::string_view rest, std::string_view key) {
  bool found = false;
  ForEachField(rest, [&](const Field& f) -> size_t {
    if (f.key != key) return ValueEnd(rest, f);
    found = true;
    return std::string_view::npos;
  });
  return found;
}

std::string_view FieldValue(std::string_view rest, std::string_view key) {
  std::string_view value;
  ForEachField(rest, [&](const Field& f) -> size_t {
    if (f.key != key) return ValueEnd(rest, f);
    const size_t end = TokenEnd(rest, f.value_begin);
    value = StripQuotes(rest.substr(f.value_begin, end - f.value_begin));
    return std::string_view::npos;
  });
  return value;
}

bool ReadNoRecipientsLine(std::string_view line, std::string_view* pid, std::string_view* id) {
  static constexpr std::string_view kTail = " no recipients found in headers";
  if (!line.ends_with(kTail)) return false;
  const size_t i = AfterStampAndPid(line, pid);
  if (i == 0) return false;
  const std::string_view ids = line.substr(i, line.size() - kTail.size() - i);
  const size_t space = ids.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  const std::string_view first = ids.substr(0, space);
  if (ids.substr(space + 1) != first) return false;
  if (!std::all_of(first.begin(), first.end(), IsIdByte)) return false;
  *id = first;
  return true;
}

std::string ExtractTField(std::string_view rest) {
  EmailTransaction r;
  extractKV(rest, r);
  return r.EmailSubject;
}

}  // namespace mw
