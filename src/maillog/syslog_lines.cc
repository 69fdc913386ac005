#include "maillog/syslog_lines.h"

#include <algorithm>
#include <functional>
#include <initializer_list>

namespace mw {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether `s` holds digits at each position of `at`.
bool DigitsAt(std::string_view s, std::initializer_list<size_t> at) {
  return std::all_of(at.begin(), at.end(), [&](size_t i) { return Digit(s[i]); });
}

// The length of the syslog time stamp and the space after it at the start of `l`, or 0.
// RFC 3339 (`2026-12-15T19:05:27[.frac](Z|+hh:mm|-hh:mm) `) or traditional
// (`Dec 15 19:05:27 `, the day padded with a space).
size_t StampLength(std::string_view l) {
  if (l.size() >= 21 && Digit(l[0])) {
    if (!DigitsAt(l, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) || l[4] != '-' ||
        l[7] != '-' || l[10] != 'T' || l[13] != ':' || l[16] != ':') {
      return 0;
    }
    size_t i = 19;
    if (l[i] == '.') {
      const size_t first = ++i;
      while (i < l.size() && Digit(l[i])) ++i;
      if (i == first) return 0;
    }
    if (i < l.size() && l[i] == 'Z') {
      ++i;
    } else if (i + 6 <= l.size() && (l[i] == '+' || l[i] == '-') &&
               DigitsAt(l, {i + 1, i + 2, i + 4, i + 5}) && l[i + 3] == ':') {
      i += 6;
    } else {
      return 0;
    }
    return i < l.size() && l[i] == ' ' ? i + 1 : 0;
  }
  if (l.size() < 16 || !Letter(l[0]) || !Letter(l[1]) || !Letter(l[2]) || l[3] != ' ' ||
      !(l[4] == ' ' || Digit(l[4])) || !DigitsAt(l, {5, 7, 8, 10, 11, 13, 14}) || l[6] != ' ' ||
      l[9] != ':' || l[12] != ':' || l[15] != ' ') {
    return 0;
  }
  return 16;
}

// An unsigned decimal of 1 to 6 digits at `pos`, advancing it; 0 when there is none.
uint32_t ReadCount(std::string_view s, size_t& pos) {
  uint32_t n = 0;
  const size_t first = pos;
  while (pos < s.size() && Digit(s[pos]) && pos - first < 6) {
    n = n * 10 + static_cast<uint32_t>(s[pos] - '0');
    ++pos;
  }
  return pos == first ? 0 : n;
}

// Exim's own time stamp, "YYYY-MM-DD HH:MM:SS", at the start of its line (what follows
// depends on Exim's selectors: a space, or milliseconds with +millisec).
bool HasEximStamp(std::string_view s) {
  return s.size() > 19 && DigitsAt(s, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) &&
         s[4] == '-' && s[7] == '-' && s[10] == ' ' && s[13] == ':' && s[16] == ':';
}

}  // namespace

SyslogLineSink::SyslogLineSink(LineSink& next, Limits limits) : next_(next), limits_(limits) {
  waiting_.reserve(limits_.maxWaiting + 1);
}

void SyslogLineSink::ProcessLine(std::string_view line) {
  const size_t stamp = StampLength(line);
  if (stamp == 0) {
    ++counts_.otherLines;
    return;
  }
  // The host name, then the tag: `exim` or `exim4`, `[pid]` or not, and a colon.
  const size_t hostEnd = line.find(' ', stamp);
  if (hostEnd == std::string_view::npos || hostEnd == stamp) {
    ++counts_.otherLines;
    return;
  }
  std::string_view rest = line.substr(hostEnd + 1);
  if (rest.substr(0, 4) != "exim") {
    ++counts_.otherLines;
    return;
  }
  size_t pos = rest.size() > 4 && rest[4] == '4' ? 5 : 4;
  std::string_view pid;
  if (pos < rest.size() && rest[pos] == '[') {
    const size_t first = ++pos;
    while (pos < rest.size() && Digit(rest[pos])) ++pos;
    if (pos == first || pos + 1 >= rest.size() || rest[pos] != ']') {
      ++counts_.otherLines;
      return;
    }
    pid = rest.substr(first, pos - first);
    ++pos;
  }
  if (pos >= rest.size() || rest[pos] != ':') {
    ++counts_.otherLines;  // exim-foo, eximstats, exim4x ...
    return;
  }
  ++pos;
  // rsyslog writes one space between the tag and the message.
  if (pos < rest.size() && rest[pos] == ' ') ++pos;
  const std::string_view text = rest.substr(pos);

  key_.assign(line.substr(stamp, hostEnd - stamp));
  key_ += '[';
  key_ += pid;
  if (!text.empty() && text.front() == '[') {
    // `[i/n] ` or `[i\n] `: Exim's part marker; its own time stamp never starts so.
    size_t p = 1;
    const uint32_t index = ReadCount(text, p);
    const char mark = p < text.size() ? text[p] : '\0';
    ++p;
    const uint32_t total = (mark == '/' || mark == '\\') ? ReadCount(text, p) : 0;
    if (index == 0 || total < 2 || index > total || p >= text.size() || text[p] != ']') {
      ++counts_.unstamped;
      return;
    }
    ++p;
    if (p < text.size() && text[p] == ' ') ++p;
    takePart(key_, index, total, mark, text.substr(p));
    return;
  }
  if (!HasEximStamp(text)) {
    ++counts_.unstamped;
    return;
  }
  if (!waiting_.empty()) {
    // A single line from a process whose entry is waiting: the rest of it is not coming.
    if (Entry* e = find(key_)) drop(static_cast<size_t>(e - waiting_.data()));
  }
  handOn(key_, text);
}

void SyslogLineSink::EndOfRead() { next_.EndOfRead(); }

size_t SyslogLineSink::WaitingParts() const {
  size_t n = 0;
  for (const Entry& e : waiting_) n += e.parts;
  return n;
}

SyslogLineSink::Entry* SyslogLineSink::find(std::string_view key) {
  for (Entry& e : waiting_) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

void SyslogLineSink::drop(size_t i) {
  ++counts_.droppedEntries;
  counts_.droppedParts += waiting_[i].parts;
  release(i);
}

void SyslogLineSink::release(size_t i) {
  if (spare_.size() < limits_.maxWaiting) spare_.push_back(std::move(waiting_[i].text));
  waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
}

void SyslogLineSink::takePart(std::string_view key, uint32_t index, uint32_t total, char mark,
                              std::string_view text) {
  Entry* e = find(key);
  if (index == 1) {
    // A process starts an entry only after writing all of its previous one.
    if (e != nullptr) drop(static_cast<size_t>(e - waiting_.data()));
    if (!HasEximStamp(text)) {
      ++counts_.unstamped;
      return;
    }
    if (waiting_.size() >= limits_.maxWaiting) {
      const auto oldest =
          std::min_element(waiting_.begin(), waiting_.end(),
                           [](const Entry& a, const Entry& b) { return a.started < b.started; });
      drop(static_cast<size_t>(oldest - waiting_.begin()));
    }
    Entry& fresh = waiting_.emplace_back();
    fresh.key.assign(key);
    fresh.total = total;
    fresh.next = 1;
    fresh.started = ++started_;
    fresh.parts = 0;
    if (!spare_.empty()) {
      fresh.text = std::move(spare_.back());
      spare_.pop_back();
      fresh.text.clear();
    }
    e = &fresh;
  } else if (e == nullptr) {
    ++counts_.droppedParts;  // the rest of an entry already dropped, or a stray
    return;
  }
  if (index != e->next || total != e->total ||
      e->text.size() + text.size() + 1 > limits_.maxEntryBytes) {
    ++counts_.droppedParts;
    drop(static_cast<size_t>(e - waiting_.data()));
    return;
  }
  e->text.append(text);
  ++e->parts;
  ++e->next;
  if (index < total) {
    // A backslash: the part ended at one of the entry's line feeds.
    if (mark == '\\') e->text += '\n';
    return;
  }
  // Complete. The next sink may not call back into this one, so the entry can be handed
  // on from its own buffer before it is released.
  handOn(e->key, e->text);
  release(static_cast<size_t>(e - waiting_.data()));
}

void SyslogLineSink::handOn(std::string_view key, std::string_view text) {
  // Exim writes an entry of both its main and its reject log (a rejection, a panic) to
  // syslog twice, main first, unless syslog_duplication is false; the reject log's copy
  // may carry the rejected message's header lines after the first line. A process's
  // entry whose first line repeats its previous entry's is that copy: not Exim's main
  // log, so not handed on (the next repeat is handed on again).
  const std::string_view first = text.substr(0, text.find('\n'));
  const uint64_t keyHash = std::hash<std::string_view>{}(key);
  Recent* slot = nullptr;
  for (Recent& r : recent_) {
    if (r.used && r.key == keyHash) {
      slot = &r;
      break;
    }
  }
  if (slot != nullptr && slot->first == first) {
    slot->used = false;
    ++counts_.duplicates;
    return;
  }
  if (slot == nullptr) {
    slot = &recent_[nextRecent_];
    nextRecent_ = (nextRecent_ + 1) % recent_.size();
    slot->key = keyHash;
    slot->used = true;
  }
  slot->first.assign(first);
  // The lines of the entry as Exim's own file holds them.
  while (true) {
    const size_t nl = text.find('\n');
    ++counts_.eximLines;
    next_.ProcessLine(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // The entry was one write of Exim's. rsyslog's writes and the follower's reads do not
  // end where Exim's did, so the next sink learns it here: a customer's forged stretch
  // ends with its entry, whatever rsyslog wrote with it.
  next_.EndOfRead();
}

}  // namespace mw
