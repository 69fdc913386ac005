#include "maillog/line_parser.h"

#include <algorithm>
#include <cstdint>

#include "config/defaults.h"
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

LineParser::LineParser(const Clock& clock, ArrivalHandler& rules, Logger& logger, size_t maxRecords,
                       ParserParts parts)
    : clock_(clock),
      rules_(rules),
      logger_(logger),
      max_records_(maxRecords > 0 ? maxRecords : 1),
      parts_(parts),
      stage_(clock, logger, judged_,
             ForgedLineParts{.owners = parts.owners,
                             .findings = parts.findings,
                             .lookupClock = parts.lookupClock}),
      pairing_(clock, stage_.lookups()) {}

void LineParser::ProcessLine(std::string_view line) { ProcessLine(line, ReadLogStamp(line)); }

void LineParser::ProcessLine(std::string_view line, const LogStamp& stamp) {
  stage_.ProcessLine(line, stamp);
}

void LineParser::EndOfRead() { stage_.EndOfRead(); }

void LineParser::handleDirectory(const DirectoryLine& d) {
  if (!d.hasArgs || SubmissionOf(d.argv) == Submission::kNone) return;
  const std::string_view dir = TrimUnicodeSpace(d.dir);
  if (dir.empty()) return;
  pairing_.Add(d, dir);
}

void LineParser::handleLine(std::string_view line, const LogStamp& stamp) {
  pace(line, stamp);
  LineMatch m;
  if (!MatchLine(line, stamp, &m)) {
    handleNoRecipients(line);
    return;
  }

  MutexLock lock(store_mu_);
  const bool arrival = m.flag == "<=";
  Entry& e = entryFor(m.id, m.time);
  if (arrival && e.arrived) {
    // The ID was used before (a restarted Exim, or an ID seen again after the sweep):
    // this is another message, which inherits nothing.
    std::copy(m.time.begin(), m.time.end(), e.timestamp.begin());
    e.completed = false;
    e.countedUnder.clear();
  }
  e.lastActive = clock_.Now();
  by_idle_.Touch(e);

  if (arrival) {
    e.arrived = true;
    readArrival(line, m, e);
    rules_.CheckThresholds(arrival_);
    e.countedUnder.assign(arrival_.CountedUnder);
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
  r.Timestamp.assign(e.timestamp.data(), e.timestamp.size());
  r.Sender.assign(EnvelopeSender(m.rest));
  r.LogLines.assign(line);
  r.Status.assign(e.completed ? "Completed" : "");
  r.LastActive = e.lastActive;
  extractKV(m.rest, r);
  // Only a local submission has a working directory, and only its own.
  DirectoryOwner owner;
  r.CWD = pairing_.Take(m.pid, r.User, r.Protocol, owner);
  r.CWDOwner = std::move(owner.account);
  r.CWDOwnerUid = owner.uid;
  r.CountedUnder.clear();
  r.BounceOf.clear();
  // R= is believed only on Exim's own bounce: sender <>, submitted locally by one of
  // Exim's accounts, which no customer can submit as.
  if (r.Sender == "<>" && r.Protocol == "local" && r.CWD.empty() && r.AuthUser.empty() &&
      std::find(kEximAccounts.begin(), kEximAccounts.end(), r.User) != kEximAccounts.end()) {
    const std::string_view returned = FieldValue(m.rest, "R");
    if (!returned.empty() && returned != m.id) {
      if (auto it = store_.find(returned); it != store_.end()) {
        r.BounceOf.assign(it->second.countedUnder);
      }
    }
  }
}

void LineParser::handleNoRecipients(std::string_view line) {
  std::string_view pid;
  std::string_view id;
  if (!ReadNoRecipientsLine(line, &pid, &id)) return;
  // Paired as a plain submission's arrival would be, but without its U=, which this line
  // lacks: by the process number with +pid, else only the "exactly one" rule.
  DirectoryOwner owner;
  std::string dir = pairing_.Take(pid, {}, "local", owner);
  if (dir.empty()) return;
  MutexLock lock(store_mu_);
  Entry& e = entryFor(id, line.substr(0, 19));
  e.lastActive = clock_.Now();
  by_idle_.Touch(e);
  // The submitter is not in the log. The directory's owner may not be it (any customer
  // may stand in a directory it can enter and name any -f address), so the bounces count
  // under the directory with no submitter and no account: a finding, and no action.
  EmailTransaction& r = arrival_;
  r.CWD = std::move(dir);
  r.User.clear();
  r.CWDOwner = std::move(owner.account);
  r.CWDOwnerUid = owner.uid;
  r.Sender.clear();
  r.AuthUser.clear();
  EncodeCountedUnder(FindingKind::kLocalScript, r, &e.countedUnder);
}

LineParser::Entry& LineParser::entryFor(std::string_view id, std::string_view time) {
  auto it = store_.find(id);
  if (it != store_.end()) return it->second;
  if (store_.size() >= max_records_) {
    if (!cap_recorded_) {
      logger_.Printf(Severity::kWarning,
                     "[LogMon] Transaction table full ({} messages): the messages idle longest are "
                     "dropped to make room",
                     max_records_);
      cap_recorded_ = true;
    }
    dropOldest();
  }
  if (spare_records_.empty()) {
    it = store_.try_emplace(std::string(id)).first;
  } else {
    Store::node_type node = std::move(spare_records_.back());
    spare_records_.pop_back();
    node.key().assign(id);
    it = store_.insert(std::move(node)).position;
  }
  Entry& e = it->second;
  std::string counted = std::move(e.countedUnder);  // a reused entry's storage
  e = Entry{};
  e.countedUnder = std::move(counted);
  e.countedUnder.clear();
  std::copy(time.begin(), time.end(), e.timestamp.begin());
  e.id = &it->first;
  by_idle_.PushNewest(e);
  return e;
}

void LineParser::dropOldest() {
  Entry& e = *by_idle_.oldest();
  by_idle_.Remove(e);
  auto it = store_.find(*e.id);
  if (spare_records_.size() < kMaxSpareRecords) {
    spare_records_.push_back(store_.extract(it));
  } else {
    store_.erase(it);
  }
}

void LineParser::CleanupStuckTransactions(std::chrono::nanoseconds maxAge) {
  MutexLock lock(store_mu_);
  const MonoTime now = clock_.Now();
  // The list runs from the entry idle longest, so the sweep stops at the first one
  // young enough to stay.
  while (by_idle_.oldest() != nullptr && now - by_idle_.oldest()->lastActive > maxAge) {
    dropOldest();
  }
  if (store_.size() < max_records_ - max_records_ / 10) cap_recorded_ = false;
}

std::optional<EmailTransaction> LineParser::FindTransaction(std::string_view id) const {
  MutexLock lock(store_mu_);
  auto it = store_.find(id);
  if (it == store_.end()) return std::nullopt;
  const Entry& e = it->second;
  EmailTransaction r;
  r.MessageID = it->first;
  r.Timestamp.assign(e.timestamp.data(), e.timestamp.size());
  r.Status = e.completed ? "Completed" : "";
  r.LastActive = e.lastActive;
  return r;
}

size_t LineParser::TransactionCount() const {
  MutexLock lock(store_mu_);
  return store_.size();
}

}  // namespace mw
