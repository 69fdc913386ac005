// The Exim message IDs that one sender's counters counted: what a hold on a finding of
// that sender may freeze, and nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_annotations.h"
#include "finding/finding.h"
#include "platform/clock.h"

namespace mw {

// The IDs counted over the last hour, in counting order. It keeps at most kMaxKept: when
// a sender counts more within the hour, the oldest go first, so a finding carries its
// sender's newest IDs. An entry takes 32 bytes (an ID is at most 23 bytes, Exim's 4.97
// form), so a sender's list holds at most 32 KiB, its storage at most twice that.
//
// Times come from the monotonic clock, as the windows' do: an ID is kept while the
// sender's hourly window still counts it.
//
// Thread-safe: the log monitor adds and reads, housekeeping prunes, the actions' task
// reads. Its lock is always the innermost lock taken.
class CountedMessages {
 public:
  static constexpr size_t kMaxKept = 1000;
  static constexpr size_t kMaxIdBytes = 23;

  // Records `id` as counted at `now` and drops the IDs counted at or before now - 1 hour.
  // An ID longer than kMaxIdBytes is not one of Exim's and is not kept.
  void Add(MonoTime now, std::string_view id);
  // The IDs counted strictly after `cutoff`, oldest first.
  std::vector<std::string> Since(MonoTime cutoff) const;
  // The IDs counted after `id`, oldest first; all kept IDs when `id` is no longer kept
  // (it left with its hour or the cap, and so did every ID counted before it).
  std::vector<std::string> After(std::string_view id) const;
  // Drops the IDs counted at or before `cutoff`; gives the storage back when none is
  // left. Returns whether none is left.
  bool Prune(MonoTime cutoff);
  size_t Size() const;

 private:
  struct Entry {
    MonoTime time;
    uint8_t size = 0;
    std::array<char, kMaxIdBytes> id{};
    std::string_view text() const { return {id.data(), size}; }
  };
  void dropThrough(MonoTime cutoff) MW_REQUIRES(mu_);

  mutable Mutex mu_;
  // Kept entries are entries_[head_, entries_.size()), oldest first.
  std::vector<Entry> entries_ MW_GUARDED_BY(mu_);
  size_t head_ MW_GUARDED_BY(mu_) = 0;
};

// Where the actions' task finds what a sender's counter counted after a finding was made.
class CountedMessageSource {
 public:
  virtual ~CountedMessageSource() = default;
  // The IDs that the counter of `key` in `kind` (a directory, an envelope sender, a
  // login) counted after `id`, oldest first; empty when the sender is not counted any
  // more. Any thread.
  virtual std::vector<std::string> CountedAfter(FindingKind kind, std::string_view key,
                                                std::string_view id) const = 0;
};

}  // namespace mw
