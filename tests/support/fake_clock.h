// A clock that moves only when told to. SleepUntil advances it to the deadline at
// once, so schedules and pauses run without real waiting.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/clock.h"

namespace mw::testing {

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic reading well away from zero, and at a fixed wall time.
  FakeClock();

  MonoTime Now() const override;
  WallTime WallNow() const override;
  void SleepUntil(MonoTime deadline) override;

  // Moves the monotonic reading (and the wall clock with it) forward.
  void Advance(std::chrono::nanoseconds d);
  // Moves only the wall clock, as an administrator setting the time would.
  void SetWall(WallTime t);

 private:
  mutable std::mutex mu_;
  MonoTime mono_;
  WallTime wall_;
};

}  // namespace mw::testing
