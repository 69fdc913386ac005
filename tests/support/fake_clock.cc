/*
 * Keeps a monotonic and a wall reading under one mutex, so one thread can move time while others
 * read it.
 */
#include "support/fake_clock.h"

namespace mw::testing {

FakeClock::FakeClock()
    : mono_(MonoTime(std::chrono::hours(1000))),
      wall_(WallTime(std::chrono::seconds(1714567510))) {}  // 2024-05-01 12:45:10 UTC

MonoTime FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

void FakeClock::SleepUntil(MonoTime deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  // A deadline already reached changes nothing, so this call cannot turn the monotonic reading
  // back.
  if (deadline > mono_) {
    // Must come before mono_ is overwritten, or the gap would be zero.
    wall_ += std::chrono::duration_cast<WallTime::duration>(deadline - mono_);
    mono_ = deadline;
  }
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  mono_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = t;
}

}  // namespace mw::testing
