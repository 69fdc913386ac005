#include "analyzer/sliding_window.h"

#include <algorithm>

namespace mw {

void SlidingWindow::Add() {
  MutexLock lock(mu_);
  addLocked(clock_.Now());
}

int64_t SlidingWindow::AddAndCount(std::chrono::nanoseconds span) {
  MutexLock lock(mu_);
  const MonoTime now = clock_.Now();
  addLocked(now);
  DropThrough(now - span);
  return static_cast<int64_t>(events_.size() - head_);
}

void SlidingWindow::addLocked(MonoTime now) {
  if (events_.size() == events_.capacity()) {
    const size_t live = events_.size() - head_;
    if (head_ > 0 && head_ >= live) {
      // At least half of the storage is dropped entries: move the live ones to the
      // front instead of growing. Each such move is paid for by as many drops.
      std::copy(events_.begin() + static_cast<ptrdiff_t>(head_), events_.end(), events_.begin());
      events_.resize(live);
      head_ = 0;
    } else {
      events_.reserve(std::max(kInitialCapacity, 2 * events_.capacity()));
    }
  }
  events_.push_back(now);
}

void SlidingWindow::DropThrough(MonoTime cutoff) {
  // Events are in time order: the kept ones ("strictly after cutoff") are a suffix.
  while (head_ < events_.size() && events_[head_] <= cutoff) ++head_;
  if (head_ == events_.size()) {
    // Empty: reuse the storage from its start.
    events_.clear();
    head_ = 0;
  }
}

int64_t SlidingWindow::Count() {
  MutexLock lock(mu_);
  DropThrough(clock_.Now() - std::chrono::hours(1));
  return static_cast<int64_t>(events_.size() - head_);
}

int64_t SlidingWindow::CountM() {
  MutexLock lock(mu_);
  DropThrough(clock_.Now() - std::chrono::minutes(1));
  return static_cast<int64_t>(events_.size() - head_);
}

bool SlidingWindow::Prune(MonoTime cutoff) {
  MutexLock lock(mu_);
  DropThrough(cutoff);
  if (events_.empty() && events_.capacity() > kReleaseAboveCapacity) {
    std::vector<MonoTime>().swap(events_);
  }
  return events_.empty();
}

size_t SlidingWindow::Capacity() const {
  MutexLock lock(mu_);
  return events_.capacity();
}

}  // namespace mw
