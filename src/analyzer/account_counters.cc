/*
 * Keeps a bounded table of recent counters per account, plus a tally of the names its arrivals
 * carried. AccountCounters::Get finds or creates an entry and hands out its stats as a shared
 * pointer, usable after the table's lock is released. AccountMix stores an arrival as a time and
 * one small index per list into a name table, so a name's text is held once and its place is
 * reused by reference count. Cleanup prunes each account to the last hour and drops those whose
 * two windows are empty.
 */
#include "analyzer/account_counters.h"

#include <algorithm>

namespace mw {

// Takes one reference on the returned place, which dropFront gives back. The scan goes on past the
// first free place because the name may sit further along: with refs 2, 0, 1 a new name takes
// place 1. kNone and kOthers take no reference.
uint8_t AccountMix::slotFor(List list, std::string_view name) {
  if (name.empty()) return kNone;
  std::vector<Name>& names = names_[list];
  size_t free = names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].refs == 0) {
      if (free == names.size()) free = i;
      continue;
    }
    if (names[i].text == name) {
      ++names[i].refs;
      return static_cast<uint8_t>(i);
    }
  }
  if (free == names.size()) {
    if (names.size() >= kMaxNames) return kOthers;
    names.emplace_back();
  }
  names[free].text.assign(name);
  names[free].refs = 1;
  return static_cast<uint8_t>(free);
}

void AccountMix::dropFront() {
  const Event& e = events_.front();
  for (size_t list = 0; list < kLists; ++list) {
    // kNone and kOthers lie above kMaxNames (32), so only real places give a reference back.
    if (e.slot[list] < kMaxNames) --names_[list][e.slot[list]].refs;
  }
  events_.pop_front();
}

void AccountMix::Add(MonoTime now, std::string_view directory, std::string_view sender,
                     std::string_view login) {
  MutexLock lock(mu_);
  const MonoTime cutoff = now - std::chrono::hours(1);
  // Runs before slotFor, so places freed here can serve this arrival.
  while (!events_.empty() && (events_.front().time <= cutoff || events_.size() >= kMaxEvents)) {
    dropFront();
  }
  Event e{.time = now, .slot = {}};
  e.slot[kDirectories] = slotFor(kDirectories, directory);
  e.slot[kSenders] = slotFor(kSenders, sender);
  e.slot[kLogins] = slotFor(kLogins, login);
  events_.push_back(e);
}

AccountMix::Tops AccountMix::Top(MonoTime since, size_t n) const {
  MutexLock lock(mu_);
  Tops tops;
  for (size_t list = 0; list < kLists; ++list) {
    std::vector<int64_t> counts(names_[list].size(), 0);
    int64_t others = 0;
    for (const Event& e : events_) {
      if (e.time <= since) continue;
      const uint8_t slot = e.slot[list];
      if (slot == kOthers) ++others;
      if (slot < counts.size()) ++counts[slot];
    }
    std::vector<Entry>& out = tops[list];
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] > 0) out.push_back({names_[list][i].text, counts[i]});
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
      return a.count != b.count ? a.count > b.count : a.name < b.name;
    });
    // Cut before "others" is added, so a list can hold n + 1 entries.
    if (out.size() > n) out.resize(n);
    if (others > 0) out.push_back({"others", others});
  }
  return tops;
}

bool AccountMix::Prune(MonoTime cutoff) {
  MutexLock lock(mu_);
  while (!events_.empty() && events_.front().time <= cutoff) dropFront();
  if (events_.empty()) {
    events_.shrink_to_fit();
    // Events refer to names by index, so the names may go only once no event is left.
    for (std::vector<Name>& names : names_) names.clear();
    return true;
  }
  return false;
}

// A cap of 0 becomes 1, since Get would otherwise look for a victim in an empty table.
AccountCounters::AccountCounters(size_t maxAccounts, const Clock& clock, Logger& logger)
    : max_(maxAccounts > 0 ? maxAccounts : 1), clock_(clock), logger_(logger) {}

std::shared_ptr<AccountStats> AccountCounters::Get(std::string_view account) {
  MutexLock lock(mu_);
  auto it = table_.find(account);
  if (it != table_.end()) {
    byUse_.Touch(it->second);
    return it->second.stats;
  }
  if (table_.size() >= max_) {
    if (!capRecorded_) {
      logger_.Printf(Severity::kWarning,
                     "[Accounts] Account table full ({} accounts): the accounts counted longest "
                     "ago are dropped to make room",
                     max_);
      capRecorded_ = true;
    }
    Slot& victim = *byUse_.oldest();
    // Unlinked first, because the recency list points into the slot that the erase destroys.
    byUse_.Remove(victim);
    table_.erase(*victim.key);
  }
  it = table_.try_emplace(std::string(account)).first;
  Slot& slot = it->second;
  slot.stats = std::make_shared<AccountStats>(clock_);
  slot.key = &it->first;
  byUse_.PushNewest(slot);
  return slot.stats;
}

std::vector<std::string> AccountCounters::CountedAfter(std::string_view account,
                                                       std::string_view id) const {
  std::shared_ptr<AccountStats> stats;
  {
    MutexLock lock(mu_);
    auto it = table_.find(account);
    if (it == table_.end()) return {};
    stats = it->second.stats;
  }
  return stats->counted.After(id);
}

size_t AccountCounters::Cleanup() {
  MutexLock lock(mu_);
  const MonoTime cutoff = clock_.Now() - std::chrono::hours(1);
  size_t removed = 0;
  for (auto it = table_.begin(); it != table_.end();) {
    AccountStats& s = *it->second.stats;
    // Both windows are pruned into variables, as a direct && would skip the second when the first
    // is not empty.
    const bool hour_empty = s.hour.Prune(cutoff);
    const bool minute_empty = s.minute.Prune(cutoff);
    s.counted.Prune(cutoff);
    s.mix.Prune(cutoff);
    if (hour_empty && minute_empty) {
      byUse_.Remove(it->second);
      it = table_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  // The warning is armed again only below nine tenths of the cap (899 or fewer of 1000), so a
  // table hovering at its cap does not repeat it.
  if (table_.size() < max_ - max_ / 10) capRecorded_ = false;
  return removed;
}

size_t AccountCounters::Size() const {
  MutexLock lock(mu_);
  return table_.size();
}

}  // namespace mw
