#include "platform/clock.h"

#include <ctime>
#include <thread>

namespace mw {

void SystemClock::SleepUntil(MonoTime deadline) { std::this_thread::sleep_until(deadline); }

namespace {

std::string FormatLocal(WallTime t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string FormatLogStamp(WallTime t) { return FormatLocal(t, "%Y/%m/%d %H:%M:%S"); }
std::string FormatEximStamp(WallTime t) { return FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }

}  // namespace mw
