// A clock that reads the time from the log itself: a replay of an old log runs the
// windows, the transaction ages and the sweeps on the time stamps of its lines.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "maillog/line_scan.h"
#include "platform/clock.h"

namespace mw {

// A line stamped more than this ahead of the time reached does not move the clock on its
// own word: one line can be forged (a working directory name may hold a line feed and a
// whole fake line), and a clock carried to 2099 would put every later line in one
// window. The replay holds such a line back and believes it once kConfirmingLines
// stamped lines after it agree (none stamped back near the time reached), as after a
// quiet night; a line back near the time reached shows it forged (replay_command.h).
inline constexpr std::chrono::minutes kMaxForwardStep{10};
// Many times the stamped lines a working directory name can hold (4096 bytes, at least
// 21 bytes a line), and few enough to keep in memory.
inline constexpr size_t kConfirmingLines = 1000;

// Both readings are the latest line time seen so far. Time never runs backwards (the
// windows rely on events in time order): a line whose stamp is earlier than that, or
// that has no stamp, happens at the latest time. Before the first stamp both readings
// are the epoch. One thread only.
class LogTimeClock final : public Clock {
 public:
  // The time of the stamp at the start of `line` ("YYYY-MM-DD HH:MM:SS", milliseconds
  // ignored; local time, or at the stamp's offset from UTC when it carries one), or
  // nullopt when the line does not start with a valid one. Does not move the clock.
  std::optional<WallTime> ReadStamp(std::string_view line);
  // The same with the line's stamp already read (ReadLogStamp of the same line).
  std::optional<WallTime> ReadStamp(std::string_view line, const LogStamp& stamp);
  // Moves the clock to `t` when `t` is later than the time reached; otherwise keeps it.
  void MoveTo(WallTime t);

  MonoTime Now() const override { return mono_; }
  WallTime WallNow() const override { return wall_; }
  // Log time moves only with the log: nothing to wait for.
  void SleepUntil(MonoTime) override {}

  // Whether a stamp was read yet.
  bool started() const { return started_; }
  // Whether `t` is more than kMaxForwardStep ahead of the time reached.
  bool FarAhead(WallTime t) const { return started_ && t > wall_ + kMaxForwardStep; }

 private:
  WallTime wall_{};
  MonoTime mono_{};
  bool started_ = false;
  // The minute of the last stamp read ("YYYY-MM-DD HH:MM", then its offset from UTC when
  // it has one) and its wall time at second 0, so that lines of the same minute cost no
  // date conversion. A line is compared with it in place.
  static constexpr size_t kMinuteBytes = 16;
  static constexpr size_t kOffsetBytes = 5;
  std::array<char, kMinuteBytes + kOffsetBytes> minuteKey_{};
  size_t minuteOffsetSize_ = 0;  // 0, or kOffsetBytes when the minute had an offset
  WallTime minuteStart_{};
  bool haveMinute_ = false;
};

}  // namespace mw
