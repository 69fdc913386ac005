#include "maillog/line_parser.h"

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

std::string ExtractTField(std::string_view rest) { return std::string(ScanSubject(rest)); }

void extractKV(std::string_view rest, EmailTransaction& record) {
  // The host address and the subject depend only on `rest`, so each is worked out
  // once however often its key occurs; applying it again would change nothing.
  enum class Once { kNotYet, kFound, kAbsent };
  Once host = Once::kNotYet;
  std::string_view ip;
  bool subject_done = false;

  KVMatch m;
  size_t pos = 0;
  while (NextKV(rest, pos, &m)) {
    pos = m.end;
    if (m.key.size() != 1) continue;
    std::string_view value = m.value;
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    switch (m.key[0]) {
      case 'A':
        record.AuthUser.assign(value);
        break;
      case 'H':
        if (host == Once::kNotYet) {
          host = FindHostIP(rest, &ip) ? Once::kFound : Once::kAbsent;
          if (host == Once::kFound) record.IP.assign(ip);
        }
        break;
      case 'P':
        record.Protocol.assign(value);
        break;
      case 'T':
        if (!subject_done) {
          record.EmailSubject.assign(ScanSubject(rest));
          subject_done = true;
        }
        break;
      case 'U':
        record.User.assign(value);
        break;
      default:
        break;
    }
  }
}

LineParser::LineParser(const Clock& clock, ArrivalHandler& rules) : clock_(clock), rules_(rules) {}

void LineParser::ProcessLine(std::string_view line) {
  // Exim writes the submitting process's directory on a line of its own, which never
  // has the shape of a message line. Only such lines can set the pending directory: a
  // "cwd=" inside a message line comes from the sender (its subject or address) and
  // must neither hide that arrival from the rules nor pin the next message on a
  // directory of the sender's choosing.
  LineMatch m;
  if (!MatchLine(line, &m)) {
    if (ContainsCwd(line)) {
      std::string_view dir;
      if (FindCwd(line, &dir)) pendingCWD.assign(TrimUnicodeSpace(dir));
    }
    return;
  }

  std::lock_guard<std::mutex> lock(transactionStoreLock);
  auto it = transactionStore.find(m.id);
  if (it == transactionStore.end()) {
    if (spareRecords.empty()) {
      it = transactionStore.emplace(std::string(m.id), EmailTransaction{}).first;
    } else {
      Store::node_type node = std::move(spareRecords.back());
      spareRecords.pop_back();
      node.key().assign(m.id);
      it = transactionStore.insert(std::move(node)).position;
    }
    it->second.MessageID.assign(m.id);
    it->second.Timestamp.assign(m.time);
  }
  EmailTransaction& record = it->second;
  if (!pendingCWD.empty()) {
    record.CWD.swap(pendingCWD);
    pendingCWD.clear();
  }
  record.LastActive = clock_.Now();

  if (m.flag == "<=") {
    const size_t space = m.rest.find(' ');
    record.Sender.assign(m.rest.substr(0, space));
    record.LogLines.assign(line);
    extractKV(m.rest, record);
    rules_.CheckThresholds(record);
  } else if (m.flag == "Completed") {
    record.Status = "Completed";
  }
}

void LineParser::resetForReuse(Store::node_type& node) {
  auto reset = [](std::string& s) {
    if (s.capacity() > kMaxSpareStringCapacity) {
      std::string().swap(s);
    } else {
      s.clear();
    }
  };
  reset(node.key());
  EmailTransaction& r = node.mapped();
  for (std::string* s :
       {&r.MessageID, &r.Timestamp, &r.Sender, &r.Protocol, &r.AuthUser, &r.EmailSubject,
        &r.Remarks, &r.LogLines, &r.User, &r.CWD, &r.IP, &r.Status}) {
    reset(*s);
  }
  r.LastActive = MonoTime{};
}

void LineParser::CleanupStuckTransactions(std::chrono::nanoseconds maxAge) {
  std::lock_guard<std::mutex> lock(transactionStoreLock);
  const MonoTime now = clock_.Now();
  for (auto it = transactionStore.begin(); it != transactionStore.end();) {
    if (now - it->second.LastActive <= maxAge) {
      ++it;
      continue;
    }
    auto next = std::next(it);
    if (spareRecords.size() < kMaxSpareRecords) {
      spareRecords.push_back(transactionStore.extract(it));
      resetForReuse(spareRecords.back());
    } else {
      transactionStore.erase(it);
    }
    it = next;
  }
}

std::optional<EmailTransaction> LineParser::FindTransaction(std::string_view id) const {
  std::lock_guard<std::mutex> lock(transactionStoreLock);
  auto it = transactionStore.find(id);
  if (it == transactionStore.end()) return std::nullopt;
  return it->second;
}

size_t LineParser::TransactionCount() const {
  std::lock_guard<std::mutex> lock(transactionStoreLock);
  return transactionStore.size();
}

}  // namespace mw
