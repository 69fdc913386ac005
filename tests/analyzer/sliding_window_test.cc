#include "analyzer/sliding_window.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace mw {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class SlidingWindowTest : public ::testing::Test {
 protected:
  testing::FakeClock clock;
  SlidingWindow window{clock};
};

TEST_F(SlidingWindowTest, EmptyWindowCountsZeroAndPrunesToEmpty) {
  EXPECT_EQ(window.Count(), 0);
  EXPECT_EQ(window.CountM(), 0);
  EXPECT_TRUE(window.Prune(clock.Now()));
  EXPECT_EQ(window.Capacity(), 0u);
}

TEST_F(SlidingWindowTest, CountsEventsStrictlyInsideTheHour) {
  window.Add();  // t0
  clock.Advance(minutes(30));
  window.Add();  // t0 + 30 min
  EXPECT_EQ(window.Count(), 2);
  clock.Advance(minutes(30) - nanoseconds(1));
  EXPECT_EQ(window.Count(), 2);  // the first event is 1 ns short of an hour old
  clock.Advance(nanoseconds(1));
  EXPECT_EQ(window.Count(), 1);  // exactly one hour old: dropped
  clock.Advance(minutes(30));
  EXPECT_EQ(window.Count(), 0);
}

TEST_F(SlidingWindowTest, CountsEventsStrictlyInsideTheMinute) {
  window.Add();
  clock.Advance(seconds(59));
  window.Add();
  EXPECT_EQ(window.CountM(), 2);
  clock.Advance(seconds(1));
  EXPECT_EQ(window.CountM(), 1);  // exactly one minute old: dropped
  clock.Advance(seconds(59));
  EXPECT_EQ(window.CountM(), 0);
}

// The rules' way of counting an arrival: the event and the count at once.
TEST_F(SlidingWindowTest, AddAndCountCountsTheNewEventStrictlyInsideTheSpan) {
  EXPECT_EQ(window.AddAndCount(minutes(1)), 1);
  clock.Advance(seconds(59));
  EXPECT_EQ(window.AddAndCount(minutes(1)), 2);
  clock.Advance(seconds(1));
  EXPECT_EQ(window.AddAndCount(minutes(1)), 2);  // the first is exactly a minute old
  SlidingWindow hourly{clock};
  EXPECT_EQ(hourly.AddAndCount(hours(1)), 1);
  clock.Advance(hours(1) - nanoseconds(1));
  EXPECT_EQ(hourly.AddAndCount(hours(1)), 2);
  clock.Advance(nanoseconds(1));
  EXPECT_EQ(hourly.AddAndCount(hours(1)), 2);
}

TEST_F(SlidingWindowTest, CountingDropsForGood) {
  window.Add();
  clock.Advance(seconds(61));
  window.Add();
  EXPECT_EQ(window.CountM(), 1);
  // The hourly span would still see the first event, but CountM already dropped it.
  EXPECT_EQ(window.Count(), 1);
}

TEST_F(SlidingWindowTest, PruneIsStrictAboutTheCutoff) {
  const MonoTime t0 = clock.Now();
  window.Add();
  clock.Advance(seconds(10));
  window.Add();
  EXPECT_FALSE(window.Prune(t0 - seconds(1)));  // before every entry: nothing removed
  EXPECT_EQ(window.CountM(), 2);
  EXPECT_FALSE(window.Prune(t0));  // the entry exactly at the cutoff goes
  EXPECT_EQ(window.CountM(), 1);
  EXPECT_TRUE(window.Prune(clock.Now()));
}

TEST_F(SlidingWindowTest, WallClockChangesNoCount) {
  window.Add();
  window.Add();
  clock.SetWall(clock.WallNow() + hours(1));
  EXPECT_EQ(window.Count(), 2);
  clock.SetWall(clock.WallNow() - hours(3));
  EXPECT_EQ(window.Count(), 2);
  EXPECT_EQ(window.CountM(), 2);
}

TEST_F(SlidingWindowTest, GrowthStartsAtFourAndDoubles) {
  window.Add();
  EXPECT_EQ(window.Capacity(), 4u);
  for (int i = 1; i < 5; ++i) window.Add();
  EXPECT_EQ(window.Capacity(), 8u);
  for (int i = 5; i < 65; ++i) window.Add();
  EXPECT_EQ(window.Capacity(), 128u);
  EXPECT_EQ(window.Count(), 65);
}

TEST_F(SlidingWindowTest, PruneReleasesStorageAboveSixtyFourWhenEmpty) {
  // 65 events need a capacity above 64.
  for (int i = 0; i < 65; ++i) window.Add();
  ASSERT_GT(window.Capacity(), 64u);
  clock.Advance(hours(1) + seconds(1));
  EXPECT_TRUE(window.Prune(clock.Now() - hours(1)));
  EXPECT_EQ(window.Capacity(), 0u);
  // The released window works like a new one.
  window.Add();
  EXPECT_EQ(window.Count(), 1);
  EXPECT_EQ(window.Capacity(), 4u);
}

TEST_F(SlidingWindowTest, PruneKeepsStorageOfSixtyFourOrWhenEntriesRemain) {
  for (int i = 0; i < 64; ++i) window.Add();
  ASSERT_EQ(window.Capacity(), 64u);
  clock.Advance(hours(2));
  EXPECT_TRUE(window.Prune(clock.Now() - hours(1)));
  EXPECT_EQ(window.Capacity(), 64u);  // empty, but 64 is not above 64

  SlidingWindow big(clock);
  for (int i = 0; i < 100; ++i) big.Add();
  clock.Advance(minutes(1));
  big.Add();
  EXPECT_FALSE(big.Prune(clock.Now() - seconds(30)));
  EXPECT_EQ(big.Capacity(), 128u);  // one entry left: storage stays
  EXPECT_EQ(big.CountM(), 1);
}

TEST_F(SlidingWindowTest, SteadyTrafficReusesDroppedSpaceInsteadOfGrowing) {
  // One event a second for three hours, counted after each like the rules do. The
  // window never holds more than 3600 live events; 10800 events went through it, which
  // without reuse would need 16384 entries of storage.
  for (int i = 0; i < 3 * 3600; ++i) {
    window.Add();
    ASSERT_LE(window.Count(), 3600);
    clock.Advance(seconds(1));
  }
  EXPECT_EQ(window.Count(), 3599);  // events of t = 7201 s .. 10799 s, now 10800 s
  EXPECT_LE(window.Capacity(), 8192u);
}

}  // namespace
}  // namespace mw
