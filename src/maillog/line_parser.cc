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
      lookups_(parts.owners != nullptr
                   ? std::make_unique<ReadOwnerLookups>(
                         *parts.owners, parts.lookupClock != nullptr ? *parts.lookupClock : clock)
                   : nullptr),
      pairing_(clock, lookups_.get()) {}

namespace {

// Directories no customer can create names in: Exim's spool (its delivery processes and
// queue runners) and "/" (the daemon, admin commands). Their directory lines, most of
// all, start no forged stretch and are decided at once.
bool OutOfCustomersReach(std::string_view dir) {
  return dir == "/" || dir.starts_with("/var/spool/exim");
}

}  // namespace

void LineParser::ProcessLine(std::string_view line) {
  if (head_ == held_.size()) {
    // Nothing held: only a directory line in a customer's reach starts holding. Exim's
    // own (the spool, "/") can start no forged stretch: no customer makes names there.
    const LogStamp stamp = ReadLogStamp(line);
    DirectoryLine d;
    if (!ParseDirectoryLine(line, stamp, &d)) {
      handleLine(line, stamp);
      return;
    }
    if (d.hasArgs && OutOfCustomersReach(d.dir)) {
      pace(line, stamp);
      handleDirectory(d);
      return;
    }
  }
  held_.push_back(Held{held_bytes_.size(), line.size()});
  held_bytes_.append(line);
  held_bytes_.push_back('\n');
  drain(false);
}

void LineParser::EndOfRead() {
  drain(true);
  if (lookups_ != nullptr) lookups_->Forget();
}

void LineParser::drain(bool all) {
  // The directory line at the front is still waiting for the bytes that may follow it.
  if (!all && head_waiting_ && held_bytes_.size() - held_[head_].begin <= kMaxEntryBytes) return;
  head_waiting_ = false;
  while (head_ < held_.size()) {
    const std::string_view line = heldLine(head_);
    const LogStamp stamp = ReadLogStamp(line);
    DirectoryLine d;
    if (!ParseDirectoryLine(line, stamp, &d)) {
      handleLine(line, stamp);
      ++head_;
      continue;
    }
    // A directory line is decided as soon as what follows it settles the question, at
    // the latest once the longest entry Exim writes has come, or the read ended.
    const bool complete = all || held_bytes_.size() - held_[head_].begin > kMaxEntryBytes;
    if (!decideHead(d, stamp, complete)) break;
  }
  if (head_ == held_.size()) {
    held_.clear();
    held_bytes_.clear();
    head_ = 0;
  } else if (held_[head_].begin > kMaxEntryBytes && held_[head_].begin * 2 > held_bytes_.size()) {
    const size_t drop = held_[head_].begin;
    held_bytes_.erase(0, drop);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(head_));
    for (Held& h : held_) h.begin -= drop;
    head_ = 0;
  }
}

namespace {

// At most this many names are looked up for one directory line.
constexpr int kMaxNameLookups = 64;
// NAME_MAX: no directory has a longer name component.
constexpr size_t kMaxNameBytes = 255;

}  // namespace

bool LineParser::decideHead(const DirectoryLine& d, const LogStamp& stamp, bool complete) {
  const std::string_view line = heldLine(head_);
  // The lines that one entry starting here could spread over.
  const size_t head_begin = held_[head_].begin;
  const auto in_reach = [&](size_t j) {
    return j < held_.size() && held_[j].begin - head_begin <= kMaxEntryBytes;
  };
  if (d.hasArgs && OutOfCustomersReach(d.dir)) {
    pace(line, stamp);
    handleDirectory(d);
    ++head_;
    return true;
  }
  size_t forged_end = 0;  // one past the last line of a forged stretch; 0: none
  bool confirmed = false;
  std::string real_name;  // the directory proven on disk
  std::optional<DirectoryOwner> owner;
  if (lookups_ != nullptr) {
    // Exim's real entry ends in " N args: ARGV": a directory whose name runs from this
    // line over the next ones to some such tail, and exists, is proof. Every such name
    // shares its path up to the end of the name component that holds the first line
    // feed: once that component is too long to exist, or is complete and missing, no
    // later name can exist either. So a genuine directory line costs at most one look.
    const size_t feed = d.value.size();
    const size_t slash = d.value.rfind('/');
    const size_t component = slash == std::string_view::npos ? 0 : slash + 1;
    bool prefix_seen = false;  // the completed component was found to exist
    bool go_on = feed - component <= kMaxNameBytes;
    // Every guess runs through this line's name up to its last slash (no '/' follows the
    // line feed before the component is found to exist), so every guess's look asks
    // first whether that parent may hold names at all. Almost never may it: then the
    // guesses need no names built, only where the component ends and how long it grows.
    // The name and the lines after it lie in held_bytes_ as the log has them.
    bool build_names = slash == std::string_view::npos;
    enum class Parent : uint8_t { kUnasked, kMayHoldNames, kHoldsNone } parent = Parent::kUnasked;
    const auto holds_none = [&]() {
      if (parent == Parent::kUnasked) {
        parent = lookups_->MayHoldNames(d.value.substr(0, slash == 0 ? 1 : slash))
                     ? Parent::kMayHoldNames
                     : Parent::kHoldsNone;
      }
      return parent == Parent::kHoldsNone;
    };
    size_t size = feed;  // of the name so far
    for (size_t j = head_ + 1; !build_names && go_on && in_reach(j); ++j) {
      const std::string_view next = heldLine(j);
      const size_t keep = size + 1;
      const size_t comp_end = next.find('/');
      // A tail before the '/' ends a guess within the component, the first one the
      // nearest (a tail after it could only end a name through the completed component,
      // which is asked about first): when that one's look is not answered by the parent,
      // the names are built.
      size_t end = 0;
      const size_t at = FindArgsTail(next.substr(0, comp_end), 0, &end);
      if (at != std::string_view::npos && keep + at - component <= kMaxNameBytes && !holds_none()) {
        build_names = true;
        break;
      }
      if (comp_end != std::string_view::npos) {
        go_on = false;
        if (keep + comp_end - component <= kMaxNameBytes) {
          const std::string_view prefix(
              d.value.data(), static_cast<size_t>(next.data() + comp_end - d.value.data()));
          if (prefix != missing_prefix_) {
            if (!holds_none()) {
              build_names = true;
              break;
            }
            missing_prefix_.assign(prefix);
          }
        }
        break;
      }
      size = keep + next.size();
      go_on = size - component <= kMaxNameBytes;
    }
    if (build_names) {
      std::string& name = name_buffer_;  // its storage kept from line to line
      name.assign(d.value);
      int lookups = 0;
      // False when no name through the component with the first line feed can exist.
      const auto possible = [&]() {
        const size_t comp_end = name.find('/', feed);
        if (comp_end == std::string::npos) return name.size() - component <= kMaxNameBytes;
        if (comp_end - component > kMaxNameBytes) return false;
        if (prefix_seen) return true;
        const std::string_view prefix = std::string_view(name).substr(0, comp_end);
        if (prefix == missing_prefix_) return false;
        if (++lookups > kMaxNameLookups) return false;
        prefix_seen = lookups_->OwnerOf(prefix).has_value();
        if (!prefix_seen) missing_prefix_.assign(prefix);
        return prefix_seen;
      };
      go_on = possible();
      for (size_t j = head_ + 1; go_on && in_reach(j); ++j) {
        const std::string_view next = heldLine(j);
        name.push_back('\n');
        const size_t keep = name.size();
        size_t end = 0;
        for (size_t at = FindArgsTail(next, 0, &end); at != std::string_view::npos;
             at = FindArgsTail(next, at + 1, &end)) {
          name.resize(keep);
          name.append(next.substr(0, at));
          if (!possible()) break;
          if (++lookups > kMaxNameLookups) break;
          owner = lookups_->OwnerOf(name);
          if (owner) {
            forged_end = j + 1;
            confirmed = true;
            real_name = name;
            break;
          }
        }
        if (forged_end != 0 || lookups > kMaxNameLookups) break;
        name.resize(keep);
        name.append(next);
        go_on = possible();
      }
    }
    // A name may still end further on. Through a component that exists (a customer made
    // a name with a line feed): wait for all within reach; else try again with the next
    // line.
    if (go_on && forged_end == 0 && !complete) {
      head_waiting_ = prefix_seen;
      return false;
    }
  }
  if (forged_end == 0) {
    // Without proof, the signs of a name that was broken off: Exim's tail missing from
    // the directory line, or Exim's tail on a line without a time stamp before any other
    // directory line (Exim stamps every line it starts; the continuation lines of its own
    // entries of several lines, such as " Suggested action: ...", carry no such tail).
    // How far the customer's text runs is not known then, so nothing within its reach
    // counts.
    bool broken = !d.hasArgs;
    bool settled = broken;
    for (size_t j = head_ + 1; !settled && in_reach(j); ++j) {
      const std::string_view next = heldLine(j);
      size_t end = 0;
      if (!HasLogStamp(next)) {
        broken = FindArgsTail(next, 0, &end) != std::string_view::npos;
        settled = broken;
      } else {
        DirectoryLine other;
        settled = ParseDirectoryLine(next, &other);
      }
    }
    // Unsettled, or broken with its reach not all there yet: wait for more.
    if (!complete && (!settled || broken)) return false;
    if (broken) {
      forged_end = head_ + 1;
      while (in_reach(forged_end)) ++forged_end;
      if (lookups_ != nullptr) {
        owner = lookups_->OwnerOf(d.dir);
        if (!owner) {
          const size_t slash = d.dir.rfind('/');
          if (slash != std::string_view::npos && slash > 0) {
            owner = lookups_->OwnerOf(d.dir.substr(0, slash));
          }
        }
      }
    }
  }
  if (forged_end == 0) {
    pace(line, stamp);
    handleDirectory(d);
    ++head_;
    return true;
  }
  const size_t from = held_[head_].begin;
  const size_t to = held_[forged_end - 1].begin + held_[forged_end - 1].size;
  reportForged(d, std::string_view(held_bytes_).substr(from, to - from), forged_end - head_ - 1,
               confirmed ? std::string_view(real_name) : std::string_view(), owner);
  head_ = forged_end;
  return true;
}

void LineParser::reportForged(const DirectoryLine& d, std::string_view stretch, size_t lines,
                              std::string_view real_name,
                              const std::optional<DirectoryOwner>& owner) {
  // The record names the directory as far as its directory line goes (the logger shows
  // its control bytes escaped); the row keeps the log's bytes: the name as it is on disk
  // when that was proven, and the whole stretch in its log column.
  const std::string_view first = TrimUnicodeSpace(d.dir);
  logger_.Printf(Severity::kWarning, kForgedRecord, first,
                 owner ? owner->account : std::string("(unknown)"), lines);
  if (parts_.findings == nullptr) return;
  parts_.findings->SaveDB(Finding{
      .kind = FindingKind::kForgedLogLines,
      .time = std::string(stretch.substr(0, 19)),
      .reference_id = {},
      .source = std::string(kSourceForgedLogLines),
      .sender = owner ? owner->account : std::string(),
      .cwd = std::string(real_name.empty() ? first : real_name),
      .authsender = {},
      .timeinterval = {},
      .remarks = std::string(real_name.empty() ? kUnconfirmedRemarks : kForgedRemarks),
      .transaction_log = std::string(stretch),
      .account = owner ? owner->account : std::string(),
      .uid = owner ? std::optional<int64_t>(owner->uid) : std::nullopt,
  });
}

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
