#include "maillog/line_parser.h"

#include <algorithm>

#include "maillog/line_scan.h"

namespace mw {

namespace {

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when no valid
// sequence begins there. Only the forms that can encode a white-space character
// need to be decoded exactly; any other valid or invalid form just ends the trim.
size_t DecodeSpace(std::string_view s, size_t i, char32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const size_t n = s.size() - i;
  const unsigned char c0 = b(i);
  if (c0 < 0x80) {
    *cp = c0;
    return 1;
  }
  if (c0 == 0xC2 && n >= 2 && (b(i + 1) & 0xC0) == 0x80) {
    *cp = static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F));
    return 2;
  }
  if ((c0 == 0xE1 || c0 == 0xE2 || c0 == 0xE3) && n >= 3 && (b(i + 1) & 0xC0) == 0x80 &&
      (b(i + 2) & 0xC0) == 0x80) {
    *cp = static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F));
    return 3;
  }
  return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  // Decoding forward and remembering the end of the last non-space character keeps
  // the segmentation the same as a full UTF-8 decode (invalid bytes: one each).
  size_t begin = 0;
  size_t end = 0;
  bool seen = false;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t len = DecodeSpace(s, i, &cp);
    const bool space = len > 0 && IsUnicodeSpace(cp);
    if (len == 0)
      len = 1;  // any other lead byte: not space, and it is never a
                // continuation of a space character
    if (!space) {
      if (!seen) begin = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

LineParser::LineParser(const Clock& clock, ArrivalHandler& rules, Logger& logger, size_t maxRecords)
    : clock_(clock), rules_(rules), logger_(logger), maxRecords_(maxRecords > 0 ? maxRecords : 1) {}

void LineParser::ProcessLine(std::string_view line) {
  LineMatch m;
  if (!MatchLine(line, &m)) {
    // Only a line with the shape Exim gives a directory line sets the pending
    // directory: "cwd=" anywhere else is text someone outside chose.
    std::string_view dir;
    if (ReadDirectoryLine(line, &dir) && !dir.empty()) pendingCWD.assign(TrimUnicodeSpace(dir));
    return;
  }

  std::lock_guard<std::mutex> lock(transactionStoreLock);
  const bool arrival = m.flag == "<=";
  Entry& e = entryFor(m.id, m.time);
  if (arrival && e.arrived) {
    // The ID was used before (a restarted Exim, or an ID seen again after the sweep):
    // this is another message, which inherits nothing.
    std::copy(m.time.begin(), m.time.end(), e.Timestamp.begin());
    e.CWD.clear();
    e.completed = false;
  }
  if (!pendingCWD.empty()) {
    e.CWD.swap(pendingCWD);
    pendingCWD.clear();
  }
  e.LastActive = clock_.Now();
  byIdle_.Touch(e);

  if (arrival) {
    e.arrived = true;
    readArrival(line, m, e);
    rules_.CheckThresholds(arrival_);
  } else if (m.flag == "Completed") {
    e.completed = true;
  }
}

void LineParser::readArrival(std::string_view line, const LineMatch& m, Entry& e) {
  EmailTransaction& r = arrival_;
  for (std::string* s : {&r.Protocol, &r.AuthUser, &r.EmailSubject, &r.Remarks, &r.User, &r.IP}) {
    s->clear();
  }
  r.MessageID.assign(m.id);
  r.Timestamp.assign(e.Timestamp.data(), e.Timestamp.size());
  r.Sender.assign(EnvelopeSender(m.rest));
  r.LogLines.assign(line);
  r.CWD = e.CWD;
  r.Status.assign(e.completed ? "Completed" : "");
  r.LastActive = e.LastActive;
  extractKV(m.rest, r);
  // Nothing reads the directory again: a later arrival of this ID starts afresh.
  std::string().swap(e.CWD);
}

LineParser::Entry& LineParser::entryFor(std::string_view id, std::string_view time) {
  auto it = transactionStore.find(id);
  if (it != transactionStore.end()) return it->second;
  if (transactionStore.size() >= maxRecords_) {
    if (!capRecorded_) {
      logger_.Printf(
          "[LogMon] Transaction table full ({} messages): the messages idle longest are "
          "dropped to make room",
          maxRecords_);
      capRecorded_ = true;
    }
    dropOldest();
  }
  if (spareRecords.empty()) {
    it = transactionStore.try_emplace(std::string(id)).first;
  } else {
    Store::node_type node = std::move(spareRecords.back());
    spareRecords.pop_back();
    node.key().assign(id);
    it = transactionStore.insert(std::move(node)).position;
  }
  Entry& e = it->second;
  e = Entry{};
  std::copy(time.begin(), time.end(), e.Timestamp.begin());
  e.id = &it->first;
  byIdle_.PushNewest(e);
  return e;
}

void LineParser::dropOldest() {
  Entry& e = *byIdle_.oldest();
  byIdle_.Remove(e);
  auto it = transactionStore.find(*e.id);
  if (spareRecords.size() < kMaxSpareRecords) {
    spareRecords.push_back(transactionStore.extract(it));
    std::string().swap(spareRecords.back().mapped().CWD);
  } else {
    transactionStore.erase(it);
  }
}

void LineParser::CleanupStuckTransactions(std::chrono::nanoseconds maxAge) {
  std::lock_guard<std::mutex> lock(transactionStoreLock);
  const MonoTime now = clock_.Now();
  // The list runs from the entry idle longest, so the sweep stops at the first one
  // young enough to stay.
  while (byIdle_.oldest() != nullptr && now - byIdle_.oldest()->LastActive > maxAge) {
    dropOldest();
  }
  if (transactionStore.size() < maxRecords_ - maxRecords_ / 10) capRecorded_ = false;
}

std::optional<EmailTransaction> LineParser::FindTransaction(std::string_view id) const {
  std::lock_guard<std::mutex> lock(transactionStoreLock);
  auto it = transactionStore.find(id);
  if (it == transactionStore.end()) return std::nullopt;
  const Entry& e = it->second;
  EmailTransaction r;
  r.MessageID = it->first;
  r.Timestamp.assign(e.Timestamp.data(), e.Timestamp.size());
  r.CWD = e.CWD;
  r.Status = e.completed ? "Completed" : "";
  r.LastActive = e.LastActive;
  return r;
}

size_t LineParser::TransactionCount() const {
  std::lock_guard<std::mutex> lock(transactionStoreLock);
  return transactionStore.size();
}

}  // namespace mw
