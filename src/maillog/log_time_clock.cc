#include "maillog/log_time_clock.h"

#include <cstring>

namespace mw {

std::optional<WallTime> LogTimeClock::ReadStamp(std::string_view line) {
  if (line.size() < 20 || line[19] != ' ') return std::nullopt;
  const char s1 = line[17];
  const char s2 = line[18];
  if (line[16] != ':' || s1 < '0' || s1 > '5' || s2 < '0' || s2 > '9') return std::nullopt;
  const auto second = std::chrono::seconds((s1 - '0') * 10 + (s2 - '0'));
  WallTime t;
  if (haveMinute_ && std::memcmp(minuteKey_.data(), line.data(), minuteKey_.size()) == 0) {
    t = minuteStart_ + second;
  } else {
    std::array<char, 19> text{};
    std::memcpy(text.data(), line.data(), 16);
    std::memcpy(text.data() + 16, ":00", 3);
    const std::optional<WallTime> start = ParseEximStamp(std::string_view(text.data(), 19));
    if (!start) return std::nullopt;
    std::memcpy(minuteKey_.data(), line.data(), minuteKey_.size());
    minuteStart_ = *start;
    haveMinute_ = true;
    t = *start + second;
  }
  return t;
}

void LogTimeClock::MoveTo(WallTime t) {
  if (started_ && t <= wall_) return;
  wall_ = t;
  mono_ = MonoTime(std::chrono::duration_cast<MonoClock::duration>(t.time_since_epoch()));
  started_ = true;
}

}  // namespace mw
