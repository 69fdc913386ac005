// A lock-guarded list of event times counted over the last hour or the last minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/thread_annotations.h"
#include "platform/clock.h"

namespace mw {

// One sender's events in one span. Times come from the monotonic reading of the
// clock, so moving the wall clock neither ages nor revives events.
//
// Counting drops what has fallen out of the span for good: a window is counted with
// one span only (Count for the hourly window, CountM for the minute window).
//
// Storage: the list starts without storage. When it is full, dropped entries at its
// front are reclaimed first if they are at least half of it; otherwise the storage
// doubles, starting at 4 entries (4, 8, 16, 32, 64, 128, ...). So the release rule of
// Prune (capacity above 64) first applies once more than 64 live events were held at
// once. Dropping entries only advances a start index; kept entries keep their order.
// This relies on events being recorded in time order, which holds because Add reads
// the monotonic clock under the window's lock.
//
// Thread-safe. The window's lock is always the innermost lock taken.
class SlidingWindow {
 public:
  // The clock must outlive the window.
  explicit SlidingWindow(const Clock& clock) : clock_(clock) {}
  SlidingWindow(const SlidingWindow&) = delete;
  SlidingWindow& operator=(const SlidingWindow&) = delete;

  // Records one event at the current time. Amortised constant time.
  void Add();
  // Add, then the count over the last `span` (one hour or one minute, as for Count and
  // CountM), under one taking of the lock.
  int64_t AddAndCount(std::chrono::nanoseconds span);
  // Drops events not strictly newer than now - 1 hour; returns how many remain.
  int64_t Count();
  // Drops events not strictly newer than now - 1 minute; returns how many remain.
  int64_t CountM();
  // Drops events not strictly newer than `cutoff`. When nothing remains and the
  // storage holds more than 64 entries, gives the storage back. Returns whether the
  // window is empty.
  bool Prune(MonoTime cutoff);

  // Entries the present storage can hold without growing (for tests and benchmarks).
  size_t Capacity() const;

  static constexpr size_t kInitialCapacity = 4;
  static constexpr size_t kReleaseAboveCapacity = 64;

 private:
  // Records an event at `now`.
  void addLocked(MonoTime now) MW_REQUIRES(mu_);
  // Drops the entries at or before `cutoff`.
  void DropThrough(MonoTime cutoff) MW_REQUIRES(mu_);

  const Clock& clock_;
  mutable Mutex mu_;
  // Live events are events_[head_, events_.size()), oldest first.
  std::vector<MonoTime> events_ MW_GUARDED_BY(mu_);
  size_t head_ MW_GUARDED_BY(mu_) = 0;
};

}  // namespace mw
