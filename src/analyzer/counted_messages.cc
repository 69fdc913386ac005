#include "analyzer/counted_messages.h"

#include <algorithm>

namespace mw {

void CountedMessages::dropThrough(MonoTime cutoff) {
  while (head_ < entries_.size() && entries_[head_].time <= cutoff) ++head_;
  if (head_ == entries_.size()) {
    entries_.clear();
    head_ = 0;
  }
}

void CountedMessages::Add(MonoTime now, std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return;
  MutexLock lock(mu_);
  dropThrough(now - std::chrono::hours(1));
  if (entries_.size() - head_ == kMaxKept) ++head_;
  if (entries_.size() == entries_.capacity() && head_ > 0 && head_ >= entries_.size() - head_) {
    // At least half of the storage is dropped entries: move the kept ones to the front
    // instead of growing, so the storage stays below twice the cap.
    std::copy(entries_.begin() + static_cast<std::ptrdiff_t>(head_), entries_.end(),
              entries_.begin());
    entries_.resize(entries_.size() - head_);
    head_ = 0;
  }
  Entry e{.time = now, .size = static_cast<uint8_t>(id.size())};
  std::copy(id.begin(), id.end(), e.id.begin());
  entries_.push_back(e);
}

std::vector<std::string> CountedMessages::Since(MonoTime cutoff) const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  // Entries are in time order: the ones after the cutoff are a suffix.
  size_t first = entries_.size();
  while (first > head_ && entries_[first - 1].time > cutoff) --first;
  out.reserve(entries_.size() - first);
  for (size_t i = first; i < entries_.size(); ++i) out.emplace_back(entries_[i].text());
  return out;
}

std::vector<std::string> CountedMessages::After(std::string_view id) const {
  MutexLock lock(mu_);
  size_t first = head_;
  for (size_t i = entries_.size(); i > head_; --i) {
    if (entries_[i - 1].text() == id) {
      first = i;
      break;
    }
  }
  std::vector<std::string> out;
  out.reserve(entries_.size() - first);
  for (size_t i = first; i < entries_.size(); ++i) out.emplace_back(entries_[i].text());
  return out;
}

bool CountedMessages::Prune(MonoTime cutoff) {
  MutexLock lock(mu_);
  dropThrough(cutoff);
  if (entries_.empty()) std::vector<Entry>().swap(entries_);
  return entries_.empty();
}

size_t CountedMessages::Size() const {
  MutexLock lock(mu_);
  return entries_.size() - head_;
}

}  // namespace mw
