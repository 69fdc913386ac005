#include "service/housekeeping.h"

namespace mw {

std::string RetentionCutoff(WallTime now, int64_t days) {
  return FormatEximStamp(now - std::chrono::hours(24) * days);
}

void RunPeriodic(Clock& clock, std::chrono::nanoseconds period, const std::function<void()>& pass,
                 const std::function<bool()>& keep_going) {
  const MonoTime start = clock.Now();
  int64_t tick = 1;  // index of the tick the next pass answers
  while (keep_going()) {
    clock.SleepUntil(start + tick * period);
    pass();
    // Ticks that fell due while the pass ran collapse into one: answer the latest of
    // them at once (the wait above returns immediately), drop the others.
    const int64_t last_due = (clock.Now() - start) / period;
    tick = last_due > tick ? last_due : tick + 1;
  }
}

}  // namespace mw
