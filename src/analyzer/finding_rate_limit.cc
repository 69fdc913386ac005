/*
 * Passes the first finding of a key to next_ at once, counts the repeats, and hands on one summary
 * when the key's period ends. SaveDB first closes ended periods, then passes the finding, folds it
 * into its key's entry or, for a bounded class that is full, into the class window. order_ owns
 * the entries by age and index_ points into it, so both must change together. bytes_ follows the
 * findings held in entries and drives trim.
 */
#include "analyzer/finding_rate_limit.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "finding/account_rules.h"

namespace mw {
namespace {

// What a kept finding costs, roughly: its texts and its message IDs.
size_t Bytes(const Finding& f) {
  size_t n = sizeof(Finding) + f.time.size() + f.reference_id.size() + f.source.size() +
             f.sender.size() + f.cwd.size() + f.authsender.size() + f.timeinterval.size() +
             f.remarks.size() + f.transaction_log.size() + f.account.size();
  for (const std::string& id : f.messages) n += sizeof(std::string) + id.size();
  return n;
}

constexpr int64_t kPeriodMinutes = kFoldPeriod.count();

}  // namespace

std::string FoldKey(const Finding& f) {
  std::string who;
  switch (f.kind) {
    case FindingKind::kLocalScript:
    case FindingKind::kForgedLogLines:
      who = f.cwd;
      break;
    case FindingKind::kAuthenticated:
      who = std::string(LoginName(f.authsender));
      break;
    case FindingKind::kAccount:
      who = f.account;
      break;
    case FindingKind::kDirectSmtp:
      who = f.account.empty() ? f.source : f.account;
      break;
    case FindingKind::kLocalRelay:
    case FindingKind::kOther:
      who = f.sender;
      break;
  }
  who.push_back('\n');
  who.append(f.timeinterval);
  return who;
}

bool ClassBounded(FindingKind kind) { return kind == FindingKind::kForgedLogLines; }

bool Folded(FindingKind kind) { return kind != FindingKind::kDirectSmtp; }

FindingRateLimit::FindingRateLimit(FindingSink& next, const Clock& clock, Logger& logger)
    : next_(next), clock_(clock), logger_(logger) {}

void FindingRateLimit::SaveDB(const Finding& finding) { SaveDB(Finding(finding)); }

void FindingRateLimit::SaveDB(Finding&& f) {
  MutexLock lock(mu_);
  const MonoTime now = clock_.Now();
  // Closing ended periods before the lookup lets a finding that arrives 10 minutes after its key's
  // start pass as the first of a new period, behind the old summary.
  expire(now, false);
  if (!Folded(f.kind)) {
    next_.SaveDB(std::move(f));
    return;
  }
  std::string key(FindingKindName(f.kind));
  key.push_back('\n');
  key.append(FoldKey(f));
  if (auto it = index_.find(key); it != index_.end()) {
    Entry& e = *it->second;
    ++e.folded;
    keep(e, std::move(f));
    // May remove the entry `e` refers to, so `e` must not be used afterwards.
    trim();
    return;
  }
  if (ClassBounded(f.kind)) {
    ClassWindow& w = classes_[static_cast<int>(f.kind)];
    if (w.passed == 0 && w.folded == 0) w.start = now;
    // Keys already known returned above and do not use up the bound: 20 new keys pass, the 21st
    // writes the record and is folded.
    if (w.passed >= kClassBound) {
      if (w.folded == 0) {
        logger_.Printf(Severity::kWarning, kClassBoundRecord, kClassBound, FindingKindName(f.kind),
                       kPeriodMinutes);
      }
      ++w.folded;
      w.last = std::move(f);
      return;
    }
    ++w.passed;
  }
  order_.push_back(
      Entry{.start = now, .key = std::move(key), .kind = f.kind, .folded = 0, .last = {}});
  // List iterators stay valid while other entries come and go, which lets index_ keep them.
  index_[order_.back().key] = std::prev(order_.end());
  trim();
  next_.SaveDB(std::move(f));
}

void FindingRateLimit::keep(Entry& e, Finding&& f) {
  if (e.last) bytes_ -= Bytes(*e.last);
  e.last = std::move(f);
  bytes_ += Bytes(*e.last);
}

void FindingRateLimit::summarize(Entry& e) {
  if (e.folded == 0 || !e.last) return;
  Finding s = std::move(*e.last);
  // Subtracted before the remarks are replaced, so the amount equals what keep added and bytes_
  // does not drift.
  bytes_ -= Bytes(s);
  e.last.reset();
  s.remarks = fmt::format(kFoldedRemarks, e.folded, kPeriodMinutes);
  // The key is class, who and interval joined by '\n'. Cutting at the first and the last newline
  // leaves who, even if it holds a newline itself.
  const std::string_view who = std::string_view(e.key).substr(e.key.find('\n') + 1);
  logger_.Printf(Severity::kNotice, kFoldedRecord, FindingKindName(e.kind),
                 who.substr(0, who.rfind('\n')), e.folded, kPeriodMinutes);
  e.folded = 0;
  next_.SaveDB(std::move(s));
}

void FindingRateLimit::summarizeClass(ClassWindow& w) {
  if (w.folded > 0 && w.last) {
    Finding s = std::move(*w.last);
    s.remarks = fmt::format(kClassFoldedRemarks, w.folded, kPeriodMinutes);
    logger_.Printf(Severity::kNotice, kClassFoldedRecord, FindingKindName(s.kind), w.folded,
                   kPeriodMinutes);
    next_.SaveDB(std::move(s));
  }
  // Reset in place, not erased, because expire is iterating over classes_.
  w = ClassWindow{};
}

void FindingRateLimit::expire(MonoTime now, bool all) {
  // Starts never decrease along the list, so the loop can stop at the first entry still within its
  // period.
  while (!order_.empty() && (all || now - order_.front().start >= kFoldPeriod)) {
    summarize(order_.front());
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  for (auto& [kind, w] : classes_) {
    if ((w.passed > 0 || w.folded > 0) && (all || now - w.start >= kFoldPeriod)) {
      summarizeClass(w);
    }
  }
}

void FindingRateLimit::trim() {
  // Goes by age, not size, and also drops entries with nothing folded. A dropped key's next
  // finding counts as a first one again.
  while (!order_.empty() && (order_.size() > kMaxFoldKeys || bytes_ > kMaxFoldedBytes)) {
    summarize(order_.front());
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

void FindingRateLimit::FlushDue() {
  MutexLock lock(mu_);
  expire(clock_.Now(), false);
}

void FindingRateLimit::FlushAll() {
  MutexLock lock(mu_);
  expire(clock_.Now(), true);
}

size_t FindingRateLimit::Keys() const {
  MutexLock lock(mu_);
  return order_.size();
}

}  // namespace mw
