// One counter per hosting account: every arrival that a directory, an envelope sender or
// a login counted also counts for the account behind it, so a customer that spreads its
// sending over new directories, senders or logins is still counted whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/counted_messages.h"
#include "analyzer/sliding_window.h"
#include "common/recency_list.h"
#include "common/string_hash.h"
#include "common/thread_annotations.h"
#include "log/logger.h"
#include "platform/clock.h"

namespace mw {

// Which directories, envelope senders and logins an account's last arrivals came
// from: the account finding's top lists.
//
// Bounded: it keeps the last kMaxEvents arrivals of the hour and at most kMaxNames names
// per list. While a list is full, an arrival with a new name counts under "others" in
// that list (its total is still exact); a name's place is free again once none of the
// kept arrivals carries it.
//
// Thread-safe; its lock is innermost.
class AccountMix {
 public:
  static constexpr size_t kMaxEvents = 1000;
  static constexpr size_t kMaxNames = 32;
  enum List : uint8_t { kDirectories, kSenders, kLogins, kLists };

  struct Entry {
    std::string name;  // "others" for the arrivals whose name found no place
    int64_t count = 0;
    bool operator==(const Entry&) const = default;
  };
  using Tops = std::array<std::vector<Entry>, kLists>;

  // Records one arrival at `now`; an empty name is no entry in its list.
  void Add(MonoTime now, std::string_view directory, std::string_view sender,
           std::string_view login);
  // Per list, the at most `n` names counted most strictly after `since`, most first
  // (ties by name); "others", when it has any, last.
  Tops Top(MonoTime since, size_t n) const;
  // Drops the arrivals at or before `cutoff`; whether none is left.
  bool Prune(MonoTime cutoff);

 private:
  static constexpr uint8_t kNone = 0xFF;
  static constexpr uint8_t kOthers = 0xFE;
  struct Name {
    std::string text;
    uint32_t refs = 0;
  };
  struct Event {
    MonoTime time;
    std::array<uint8_t, kLists> slot;
  };
  uint8_t slotFor(List list, std::string_view name) MW_REQUIRES(mu_);
  void dropFront() MW_REQUIRES(mu_);

  mutable Mutex mu_;
  std::deque<Event> events_ MW_GUARDED_BY(mu_);
  std::array<std::vector<Name>, kLists> names_ MW_GUARDED_BY(mu_);
};

// One account's counters.
struct AccountStats {
  explicit AccountStats(const Clock& clock) : hour(clock), minute(clock) {}
  SlidingWindow hour;
  SlidingWindow minute;
  CountedMessages counted;  // what a hold on the account's finding may freeze
  AccountMix mix;
};

// The table of account counters. At most `maxAccounts`: a new account then drops the one
// counted longest ago (the first such drop writes one record). Thread-safe: the log task
// counts, housekeeping sweeps, the actions' task reads.
class AccountCounters {
 public:
  AccountCounters(size_t maxAccounts, const Clock& clock, Logger& logger);

  // The counters of `account`, created empty when absent; shared with the table, so
  // they stay valid if a sweep removes them meanwhile.
  std::shared_ptr<AccountStats> Get(std::string_view account);
  // The IDs the account's counter counted after `id` (CountedMessages::After); empty
  // when the account is not counted any more.
  std::vector<std::string> CountedAfter(std::string_view account, std::string_view id) const;
  // Drops the accounts that counted nothing in the last hour; returns how many went.
  size_t Cleanup();
  size_t Size() const;

 private:
  struct Slot {
    std::shared_ptr<AccountStats> stats;
    Slot* older = nullptr;
    Slot* newer = nullptr;
    const std::string* key = nullptr;
  };

  const size_t max_;
  const Clock& clock_;
  Logger& logger_;
  mutable Mutex mu_;
  StringMap<Slot> table_ MW_GUARDED_BY(mu_);
  RecencyList<Slot> byUse_ MW_GUARDED_BY(mu_);
  bool capRecorded_ MW_GUARDED_BY(mu_) = false;
};

}  // namespace mw
