/*
 * Sorts each attempt into finding, repeat or counted, and turns the counted ones into summaries
 * per account. Admit first ages out old attempts, then looks the key up in last_seen_, and only a
 * key that is no repeat reaches the account's window in windows_. Ended windows go through
 * CloseWindow into ended_, from where TakeEnded hands them out, and NextEnd tells the caller when
 * to ask again.
 */
#include "trafficcheck/attempt_ledger.h"

#include <algorithm>
#include <string_view>

namespace mw {

namespace {

size_t HashBytes(const uint8_t* p, size_t n, size_t h) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;  // FNV-1a
  return h;
}

}  // namespace

size_t AttemptKeyHash::operator()(const AttemptKey& k) const {
  size_t h = 14695981039346656037ull;
  // The fields are hashed one by one because the struct has padding bytes, which operator==
  // ignores; hashing them too could give equal keys different hashes.
  h = HashBytes(reinterpret_cast<const uint8_t*>(&k.uid), sizeof k.uid, h);
  h = HashBytes(k.src.data(), k.src.size(), h);
  h = HashBytes(reinterpret_cast<const uint8_t*>(&k.src_port), sizeof k.src_port, h);
  h = HashBytes(reinterpret_cast<const uint8_t*>(&k.socket), sizeof k.socket, h);
  return HashBytes(k.dst.data(), k.dst.size(), h);
}

size_t AttemptKeyHash::operator()(const std::array<uint8_t, 16>& addr) const {
  return HashBytes(addr.data(), addr.size(), 14695981039346656037ull);
}

void AttemptLedger::Forget(MonoTime now) {
  while (!order_.empty() &&
         (now - order_.front().first >= kRepeatWindow || order_.size() >= kMaxRemembered)) {
    auto it = last_seen_.find(order_.front().second);
    // A later SYN of the same key has stored a newer time, so only the entry that still matches
    // may erase it; otherwise a running retransmission series would be forgotten.
    if (it != last_seen_.end() && it->second == order_.front().first) last_seen_.erase(it);
    order_.pop_front();
  }
}

void AttemptLedger::CloseWindow(int64_t uid, Window& w) {
  if (w.counted == 0) return;
  ended_.emplace_back(w.start + kFloodWindow, FloodSummary{.uid = uid,
                                                           .attempts = w.counted,
                                                           .destinations = w.destinations.size(),
                                                           .destinations_capped = w.capped});
}

AttemptVerdict AttemptLedger::Admit(const AttemptKey& key, MonoTime now) {
  Forget(now);
  auto [seen, fresh] = last_seen_.try_emplace(key, now);
  const bool repeat = !fresh && now - seen->second < kRepeatWindow;
  seen->second = now;
  order_.emplace_back(now, key);
  if (repeat) return AttemptVerdict::kRepeat;

  auto [it, opened] = windows_.try_emplace(key.uid);
  Window& w = it->second;
  if (opened || now - w.start >= kFloodWindow) {
    // The old window's count must reach ended_ before the reset below wipes it.
    if (!opened) CloseWindow(key.uid, w);
    w = Window();
    w.start = now;
  }
  if (w.findings < kFindingsPerWindow) {
    ++w.findings;
    return AttemptVerdict::kFinding;
  }
  ++w.counted;
  if (w.destinations.size() < kMaxDestinations) {
    w.destinations.insert(key.dst);
  } else if (!w.destinations.contains(key.dst)) {
    w.capped = true;
  }
  return AttemptVerdict::kCounted;
}

std::vector<FloodSummary> AttemptLedger::TakeEnded(MonoTime now) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    Window& w = it->second;
    if (now - w.start < kFloodWindow) {
      ++it;
      continue;
    }
    CloseWindow(it->first, w);
    // Kept for one more minute: an attempt of this minute that a worker reaches only now
    // is still counted here (into a further summary), not taken for a new minute's
    // finding.
    w.counted = 0;
    w.destinations.clear();
    w.capped = false;
    // start and findings are left as they were: in a window started at 0 s, an attempt seen at 59
    // s but judged at 61 s still meets the used-up allowance. From 120 s on the window itself
    // goes.
    if (now - w.start >= 2 * kFloodWindow) {
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
  std::stable_sort(ended_.begin(), ended_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FloodSummary> out;
  auto keep = std::stable_partition(ended_.begin(), ended_.end(),
                                    [now](const auto& e) { return e.first <= now; });
  for (auto it = ended_.begin(); it != keep; ++it) out.push_back(it->second);
  ended_.erase(ended_.begin(), keep);
  return out;
}

std::optional<MonoTime> AttemptLedger::NextEnd() const {
  std::optional<MonoTime> next;
  for (const auto& [end, summary] : ended_) {
    // This end can lie in the past, when Admit has closed a window that TakeEnded has not yet
    // collected.
    if (!next || end < *next) next = end;
  }
  for (const auto& [uid, w] : windows_) {
    if (w.counted == 0) continue;
    const MonoTime end = w.start + kFloodWindow;
    if (!next || end < *next) next = end;
  }
  return next;
}

}  // namespace mw
