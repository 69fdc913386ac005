/*
 * Turns the stamp at the start of a log line into a wall time, and keeps a clock that such times
 * can only move forward. Reading a stamp changes nothing but the cached minute; the clock advances
 * only through MoveTo. Lines of one minute share a single date conversion.
 */
#include "maillog/log_time_clock.h"

#include <cstring>

#include "maillog/line_scan.h"

namespace mw {

std::optional<WallTime> LogTimeClock::ReadStamp(std::string_view line) {
  return ReadStamp(line, ReadLogStamp(line));
}

std::optional<WallTime> LogTimeClock::ReadStamp(std::string_view line, const LogStamp& stamp) {
  if (stamp.size == 0) return std::nullopt;
  const char s1 = line[17];
  const char s2 = line[18];
  // Checked here because a cache hit skips the parser: seconds of 60 and up give nullopt.
  if (s1 > '5') return std::nullopt;
  const auto second = std::chrono::seconds((s1 - '0') * 10 + (s2 - '0'));
  // The cache key: the minute, and the offset when the stamp has one.
  const size_t offset_size = stamp.offset.size();
  if (haveMinute_ && offset_size == minuteOffsetSize_ &&
      std::memcmp(line.data(), minuteKey_.data(), kMinuteBytes) == 0 &&
      (offset_size == 0 ||
       std::memcmp(stamp.offset.data(), minuteKey_.data() + kMinuteBytes, offset_size) == 0)) {
    return minuteStart_ + second;
  }
  std::array<char, 19> text{};
  std::memcpy(text.data(), line.data(), kMinuteBytes);
  // For 12:34:56 the parser sees 12:34:00, and 56 s are added to its result.
  std::memcpy(text.data() + kMinuteBytes, ":00", 3);
  const std::string_view minute(text.data(), 19);
  const std::optional<WallTime> start = stamp.offset.empty()
                                            ? ParseEximStamp(minute)
                                            : ParseEximStampWithOffset(minute, stamp.offset);
  if (!start) return std::nullopt;
  // Stored only after a successful parse, so a bad stamp leaves the earlier cached minute usable.
  std::memcpy(minuteKey_.data(), line.data(), kMinuteBytes);
  if (offset_size != 0) {
    std::memcpy(minuteKey_.data() + kMinuteBytes, stamp.offset.data(), offset_size);
  }
  minuteOffsetSize_ = offset_size;
  minuteStart_ = *start;
  haveMinute_ = true;
  return *start + second;
}

void LogTimeClock::MoveTo(WallTime t) {
  // Without started_, a first stamp at or before the epoch would be ignored.
  if (started_ && t <= wall_) return;
  wall_ = t;
  mono_ = MonoTime(std::chrono::duration_cast<MonoClock::duration>(t.time_since_epoch()));
  started_ = true;
}

}  // namespace mw
