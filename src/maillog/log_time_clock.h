// A clock that reads the time from the log itself: a replay of an old log runs the
// windows, the transaction ages and the sweeps on the time stamps of its lines.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "platform/clock.h"

namespace mw {

// Both readings are the latest line time seen so far. Time never runs backwards (the
// windows rely on events in time order): a line whose stamp is earlier than that, or
// that has no stamp, happens at the latest time. Before the first stamp both readings
// are the epoch. One thread only.
class LogTimeClock final : public Clock {
 public:
  // The time of the stamp at the start of `line` ("YYYY-MM-DD HH:MM:SS ", local time),
  // or nullopt when the line does not start with a valid one. Does not move the clock.
  std::optional<WallTime> ReadStamp(std::string_view line);
  // Moves the clock to `t` when `t` is later than the time reached; otherwise keeps it.
  void MoveTo(WallTime t);

  MonoTime Now() const override { return mono_; }
  WallTime WallNow() const override { return wall_; }
  // Log time moves only with the log: nothing to wait for.
  void SleepUntil(MonoTime) override {}

  // Whether a stamp was read yet.
  bool started() const { return started_; }

 private:
  WallTime wall_{};
  MonoTime mono_{};
  bool started_ = false;
  // The minute of the last stamp read ("YYYY-MM-DD HH:MM") and its wall time at second
  // 0, so that lines of the same minute cost no date conversion.
  std::array<char, 16> minuteKey_{};
  WallTime minuteStart_{};
  bool haveMinute_ = false;
};

}  // namespace mw
