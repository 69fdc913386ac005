#include "service/housekeeping.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/fake_clock.h"

namespace mw {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Runs the schedule on a fake clock; each pass takes durations[i] (0 when absent).
// Returns the start time of each pass, in seconds after the schedule began.
std::vector<int64_t> PassStarts(int passes, std::vector<seconds> durations) {
  testing::FakeClock clock;
  const MonoTime start = clock.Now();
  std::vector<int64_t> starts;
  RunPeriodic(
      clock, kHousekeepingPeriod,
      [&] {
        starts.push_back(std::chrono::duration_cast<seconds>(clock.Now() - start).count());
        size_t i = starts.size() - 1;
        if (i < durations.size()) clock.Advance(durations[i]);
      },
      [&] { return static_cast<int>(starts.size()) < passes; });
  return starts;
}

TEST(HousekeepingTest, FirstPassAfterTenMinutesThenEveryTenMinutes) {
  EXPECT_EQ(PassStarts(3, {}), (std::vector<int64_t>{600, 1200, 1800}));
  EXPECT_EQ(PassStarts(3, {seconds(599), seconds(30)}), (std::vector<int64_t>{600, 1200, 1800}));
}

TEST(HousekeepingTest, OverlongPassGivesOneImmediatePassNotOneMorePerMissedTick) {
  // The first pass runs 25 minutes (600..2100): the ticks at 1200 and 1800 fell due and
  // collapse into one pass at 2100; the schedule then resumes at 2400.
  EXPECT_EQ(PassStarts(4, {minutes(25)}), (std::vector<int64_t>{600, 2100, 2400, 3000}));
  // A pass that ends exactly on a tick: that tick is due, so the next pass follows at once.
  EXPECT_EQ(PassStarts(3, {minutes(10)}), (std::vector<int64_t>{600, 1200, 1800}));
}

}  // namespace
}  // namespace mw
