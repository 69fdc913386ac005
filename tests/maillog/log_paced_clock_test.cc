#include "maillog/log_paced_clock.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_clock.h"

namespace mw {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class LogPacedClockTest : public ::testing::Test {
 protected:
  // A message line stamped `ago` before the fake wall clock's now.
  std::string Line(std::chrono::seconds ago) {
    return FormatEximStamp(base.WallNow() - ago) + " 1xdJ64-0006v1-0x <= a@b.example P=local";
  }
  testing::FakeClock base;
  LogPacedClock clock{base};
};

TEST_F(LogPacedClockTest, LinesReadAsTheyAreWrittenRunOnTheSystemsTime) {
  clock.OnLine(Line(seconds(1)));
  EXPECT_FALSE(clock.Behind());
  EXPECT_EQ(clock.Now(), base.Now());
  base.Advance(seconds(30));
  clock.OnLine(Line(seconds(0)));
  EXPECT_EQ(clock.Now(), base.Now());
  // A line stamped ahead (a stepped clock, a forged line) changes nothing either.
  clock.OnLine(Line(-hours(2)));
  EXPECT_FALSE(clock.Behind());
  EXPECT_EQ(clock.Now(), base.Now());
}

TEST_F(LogPacedClockTest, ABacklogHappensAtItsOwnTimeNeverBackwardsNorBeyondNow) {
  const MonoTime now = base.Now();
  clock.OnLine(Line(minutes(10)));
  EXPECT_TRUE(clock.Behind());
  EXPECT_EQ(clock.Now(), now - minutes(10));
  clock.OnLine(Line(minutes(10)));  // same second: same time
  EXPECT_EQ(clock.Now(), now - minutes(10));
  clock.OnLine(Line(minutes(9)));
  EXPECT_EQ(clock.Now(), now - minutes(9));
  // A line stamped earlier than the one before (a forged one) keeps the time reached.
  clock.OnLine(Line(hours(5)));
  EXPECT_EQ(clock.Now(), now - minutes(9));
  for (size_t i = 0; i < kShortReadLines; ++i) clock.OnLine(Line(minutes(1)));
  EXPECT_EQ(clock.Now(), now - minutes(1));
  // A long read that ends leaves the time where the lines left it: more may be behind.
  clock.OnEndOfRead();
  EXPECT_EQ(clock.Now(), now - minutes(1));
  // Caught up: back on the system's time, forwards.
  clock.OnLine(Line(seconds(0)));
  EXPECT_FALSE(clock.Behind());
  EXPECT_EQ(clock.Now(), now);
  // And a backlog after that never goes back before what was handed out.
  clock.OnLine(Line(minutes(30)));
  EXPECT_EQ(clock.Now(), now);
}

// Exim stamping in another zone than the system's (or a wall clock stepped forward):
// every line seems an hour behind. The first short read's last line sets the skew; after
// it the lines run on the system's time again.
TEST_F(LogPacedClockTest, AShortReadTakesOutAConstantSkew) {
  clock.OnLine(Line(hours(1)));
  EXPECT_TRUE(clock.Behind());
  clock.OnEndOfRead();
  EXPECT_FALSE(clock.Behind());
  base.Advance(seconds(20));
  clock.OnLine(Line(hours(1)));
  EXPECT_FALSE(clock.Behind());
  EXPECT_EQ(clock.Now(), base.Now());
  // A backlog is measured against the skew: 10 minutes behind the zone's time.
  base.Advance(seconds(20));
  clock.OnLine(Line(hours(1) + minutes(10)));
  EXPECT_TRUE(clock.Behind());
}

TEST_F(LogPacedClockTest, LinesWithoutAStampLeaveTheTime) {
  clock.OnLine(Line(minutes(10)));
  const MonoTime t = clock.Now();
  clock.OnLine(" Suggested action: none");
  clock.OnLine("");
  EXPECT_EQ(clock.Now(), t);
  EXPECT_TRUE(clock.Behind());
}

}  // namespace
}  // namespace mw
