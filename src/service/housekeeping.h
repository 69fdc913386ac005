// The periodic housekeeping schedule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/clock.h"

namespace mw {

inline constexpr std::chrono::minutes kHousekeepingPeriod{10};
inline constexpr std::chrono::minutes kStuckTransactionAge{30};

// The first stored time that a retention of `days` days keeps at `now` ("YYYY-MM-DD
// HH:MM:SS", local time like the table's stamps): rows stamped earlier are deleted.
std::string RetentionCutoff(WallTime now, int64_t days);

// Runs `pass` on a fixed period like a ticker whose ticks fall at start + k*period
// (k = 1, 2, ...): no pass at start; passes never overlap; when a pass outlasts the
// period, the ticks that fell due meanwhile give exactly one further pass, which
// starts as soon as the running one ends. Checks `keep_going` before each wait and
// returns when it gives false (the service passes one that never does).
void RunPeriodic(Clock& clock, std::chrono::nanoseconds period, const std::function<void()>& pass,
                 const std::function<bool()>& keep_going);

}  // namespace mw
