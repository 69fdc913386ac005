#include "maillog/log_time_clock.h"

#include <gtest/gtest.h>

#include <string>

namespace mw {
namespace {

TEST(LogTimeClockTest, ReadsOnlyAWholeValidStampFollowedByASpace) {
  LogTimeClock clock;
  const WallTime base = *ParseEximStamp("2026-12-15 03:21:00");
  const struct {
    const char* line;
    int offset;  // seconds after base; -1: no stamp
  } cases[] = {
      {"2026-12-15 03:21:00 1xdJ64-0006v1-0x <= a@b.c", 0},
      {"2026-12-15 03:21:59 Completed", 59},
      {"2026-12-15 03:22:01 x", 61},          // another minute: converted again, not cached
      {"2026-12-15 03:21:07 x", 7},           // the cached minute's seconds
      {"2026-12-15 03:21:08.296 x", 8},       // +millisec: the second counts
      {"2026-12-15 03:21:09.296 [77] x", 9},  // and +pid after it
      {"2026-12-15 03:21:09.29 x", -1},
      {"2026-12-15 03:21:07", -1},  // nothing after the stamp
      {"2026-12-15 03:21:07x", -1},
      {"2026-12-15 03:21:60 x", -1},
      {"2026-12-15 03:21:7  x", -1},
      {"2026-13-15 03:21:07 x", -1},
      {"2026-12-15T03:21:07 x", -1},
      {"2026/12/15 03:21:07 x", -1},
      {" 2026-12-15 03:21:07 x", -1},
      {"SMTP connection from [192.0.2.10]", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    const std::optional<WallTime> t = clock.ReadStamp(c.line);
    if (c.offset < 0) {
      EXPECT_FALSE(t.has_value()) << c.line;
    } else {
      ASSERT_TRUE(t.has_value()) << c.line;
      EXPECT_EQ(*t, base + std::chrono::seconds(c.offset)) << c.line;
    }
  }
  EXPECT_FALSE(clock.started()) << "reading a stamp must not move the clock";
}

// log_timezone: the offset fixes the moment, whatever the machine's own zone; the
// minute cache keeps stamps of different offsets apart.
TEST(LogTimeClockTest, AnOffsetFromUtcFixesTheMoment) {
  LogTimeClock clock;
  const WallTime utc = WallTime(std::chrono::seconds(1797304860));  // 2026-12-15 03:21:00 UTC
  const struct {
    const char* line;
    int64_t seconds;  // after `utc`
  } cases[] = {
      {"2026-12-15 03:21:00 +0000 x", 0},          {"2026-12-15 04:21:05 +0100 x", 5},
      {"2026-12-15 04:21:05.999 +0100 [12] x", 5}, {"2026-12-15 03:21:05 -0100 x", 3600 + 5},
      {"2026-12-15 08:51:00 +0530 x", 0},          {"2026-12-14 23:21:00 -0400 x", 0},
      {"2025-01-01 00:00:00 +0000 x", -61615260},
  };
  for (const auto& c : cases) {
    const std::optional<WallTime> t = clock.ReadStamp(c.line);
    ASSERT_TRUE(t.has_value()) << c.line;
    EXPECT_EQ(*t, utc + std::chrono::seconds(c.seconds)) << c.line;
  }
  EXPECT_FALSE(clock.ReadStamp("2026-12-15 03:21:00 +2400 x").has_value());
  EXPECT_FALSE(clock.ReadStamp("2026-12-15 03:21:00 +0160 x").has_value());
}

// One clock reading the forms of one minute in turn (local, each offset, another day or
// minute between) reads each line as a clock that never saw another would.
TEST(LogTimeClockTest, TheMinuteCacheKeepsTheFormsOfAMinuteApart) {
  const char* const lines[] = {
      "2026-12-15 03:21:00 x",       "2026-12-15 03:21:05 +0100 x", "2026-12-15 03:21:06 x",
      "2026-12-15 03:21:07 -0100 x", "2026-12-15 03:21:08 +0100 x", "2026-12-15 03:21:09.500 x",
      "2026-12-15 03:22:09 +0100 x", "2026-12-15 03:21:10 +0100 x", "2026-12-14 03:21:11 +0100 x",
      "2026-12-14 03:21:12 -0100 x", "2026-12-14 03:21:13 x",
  };
  LogTimeClock reused;
  for (const char* line : lines) {
    LogTimeClock fresh;
    const std::optional<WallTime> expected = fresh.ReadStamp(line);
    ASSERT_TRUE(expected.has_value()) << line;
    EXPECT_EQ(reused.ReadStamp(line), expected) << line;
  }
}

TEST(LogTimeClockTest, NeverRunsBackwards) {
  LogTimeClock clock;
  const WallTime t0 = *ParseEximStamp("2026-12-15 03:21:00");
  clock.MoveTo(t0);
  ASSERT_TRUE(clock.started());
  EXPECT_EQ(clock.WallNow(), t0);
  const MonoTime m0 = clock.Now();
  clock.MoveTo(t0 + std::chrono::seconds(90));
  EXPECT_EQ(clock.Now() - m0, std::chrono::seconds(90));
  clock.MoveTo(t0);  // an earlier line: the clock stays
  EXPECT_EQ(clock.WallNow(), t0 + std::chrono::seconds(90));
  EXPECT_EQ(clock.Now() - m0, std::chrono::seconds(90));
  EXPECT_EQ(FormatEximStamp(clock.WallNow()), "2026-12-15 03:22:30");
}

}  // namespace
}  // namespace mw
