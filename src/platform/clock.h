// Time seam. Windows, transaction ages, schedules and pauses use the monotonic
// reading; only record stamps use the wall clock. Tests pass a FakeClock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mw {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic reading; never jumps with changes of the wall-clock time.
  virtual MonoTime Now() const = 0;
  // Wall-clock time, for record stamps.
  virtual WallTime WallNow() const = 0;
  // Blocks the calling thread until Now() >= deadline (returns at once when it already is).
  virtual void SleepUntil(MonoTime deadline) = 0;
};

class SystemClock final : public Clock {
 public:
  MonoTime Now() const override { return MonoClock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  void SleepUntil(MonoTime deadline) override;
};

// "2024/05/01 13:45:10": local date and time, the prefix of every service-log record.
std::string FormatLogStamp(WallTime t);
// "2024-05-01 13:45:10": local date and time in Exim's own form.
std::string FormatEximStamp(WallTime t);
// The wall time of an Exim stamp "YYYY-MM-DD HH:MM:SS" (local time; the text must be
// exactly that long, digits where digits belong, fields in range); nullopt otherwise.
// In an hour that occurs twice when summer time ends, the system's choice is taken.
std::optional<WallTime> ParseEximStamp(std::string_view text);
// The same with Exim's offset from UTC ("+0100", "-0530": log_timezone), which fixes the
// moment exactly, also in the hour that occurs twice.
std::optional<WallTime> ParseEximStampWithOffset(std::string_view text, std::string_view offset);
// The local date of `t` as the number YYYYMMDD (20240501), the form of Exim's %D.
int LocalDateNumber(WallTime t);
// The first instant of the local day after the one holding `t`; nullopt when the system
// cannot say (a time outside its range).
std::optional<WallTime> StartOfNextLocalDay(WallTime t);

}  // namespace mw
