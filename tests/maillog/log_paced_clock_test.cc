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
  clock.OnBeginRead(false);
  clock.OnLine(Line(seconds(1)));
  EXPECT_FALSE(clock.Behind());
  EXPECT_EQ(clock.Now(), base.Now());
  base.Advance(seconds(30));
  clock.OnLine(Line(seconds(0)));
  EXPECT_EQ(clock.Now(), base.Now());
  // Outside a catch-up read the stamps say nothing about the time: neither an old one
  // nor one ahead (a stepped clock, a forged line).
  clock.OnLine(Line(hours(3)));
  EXPECT_FALSE(clock.Behind());
  EXPECT_EQ(clock.Now(), base.Now());
  clock.OnLine(Line(-hours(2)));
  EXPECT_EQ(clock.Now(), base.Now());
  // In a catch-up read, a line stamped ahead changes nothing either.
  clock.OnBeginRead(true);
  clock.OnLine(Line(-hours(2)));
  EXPECT_FALSE(clock.Behind());
  EXPECT_EQ(clock.Now(), base.Now());
}

TEST_F(LogPacedClockTest, ABacklogHappensAtItsOwnTimeNeverBackwardsNorBeyondNow) {
  const MonoTime now = base.Now();
  clock.OnBeginRead(true);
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
  clock.OnLine(Line(minutes(1)));
  EXPECT_EQ(clock.Now(), now - minutes(1));
  // A catch-up read that ends leaves the time where its lines left it: more may be behind.
  clock.OnEndOfRead();
  EXPECT_EQ(clock.Now(), now - minutes(1));
  // The next read is a catch-up read too, whatever the follower says: the last line was
  // behind.
  clock.OnBeginRead(false);
  clock.OnLine(Line(seconds(50)));
  EXPECT_TRUE(clock.Behind());
  EXPECT_EQ(clock.Now(), now - seconds(50));
  clock.OnEndOfRead();
  // Caught up: back on the system's time, forwards.
  clock.OnBeginRead(false);
  clock.OnLine(Line(seconds(0)));
  EXPECT_FALSE(clock.Behind());
  EXPECT_EQ(clock.Now(), now);
  clock.OnEndOfRead();
  // And a backlog after that never goes back before what was handed out.
  clock.OnBeginRead(true);
  clock.OnLine(Line(minutes(30)));
  EXPECT_EQ(clock.Now(), now);
}

// The follower takes time to read, and the system's two clocks do not move in step
// (they are read a moment apart, and the wall clock is slewed). The lines of one catch-up
// stay exactly as far apart as their stamps say, so that a message exactly a window's
// length after another falls out of the window as in a replay.
TEST_F(LogPacedClockTest, LinesOfACatchUpAreAsFarApartAsTheirStamps) {
  const WallTime first = base.WallNow() - hours(2);
  const auto line = [](WallTime t) {
    return FormatEximStamp(t) + " 1xdJ64-0006v1-0x <= a@b.example P=local";
  };
  clock.OnBeginRead(true);
  clock.OnLine(line(first));
  const MonoTime t0 = clock.Now();
  base.Advance(std::chrono::nanoseconds(1234567));
  base.SetWall(base.WallNow() + std::chrono::microseconds(3));
  clock.OnLine(line(first + minutes(1)));
  EXPECT_EQ(clock.Now() - t0, minutes(1));
  clock.OnEndOfRead();
  // The next read of the same catch-up, later again: still the stamps' distance.
  base.Advance(std::chrono::nanoseconds(7654321));
  base.SetWall(base.WallNow() - std::chrono::microseconds(5));
  clock.OnBeginRead(false);
  clock.OnLine(line(first + hours(1)));
  EXPECT_TRUE(clock.Behind());
  EXPECT_EQ(clock.Now() - t0, hours(1));
}

// Exim stamping in another zone than the system's (or a wall clock stepped forward):
// every line seems an hour behind. The last line of a read at Exim's pace sets the skew;
// a catch-up read is measured against it.
TEST_F(LogPacedClockTest, AReadAtEximsPaceTakesOutAConstantSkew) {
  clock.OnBeginRead(false);
  clock.OnLine(Line(hours(1)));
  EXPECT_FALSE(clock.Behind());
  clock.OnEndOfRead();
  base.Advance(seconds(20));
  clock.OnBeginRead(true);
  clock.OnLine(Line(hours(1)));
  EXPECT_FALSE(clock.Behind());
  EXPECT_EQ(clock.Now(), base.Now());
  // 10 minutes behind the zone's time: a backlog, at the time reached (the line before
  // was handed out 20 s ago; time does not go back before it).
  base.Advance(seconds(20));
  clock.OnLine(Line(hours(1) + minutes(10)));
  EXPECT_TRUE(clock.Behind());
  EXPECT_EQ(clock.Now(), base.Now() - seconds(20));
  // Up to date in the zone's time: the system's time again.
  clock.OnLine(Line(hours(1)));
  EXPECT_FALSE(clock.Behind());
  EXPECT_EQ(clock.Now(), base.Now());
}

TEST_F(LogPacedClockTest, LinesWithoutAStampLeaveTheTime) {
  clock.OnBeginRead(true);
  clock.OnLine(Line(minutes(10)));
  const MonoTime t = clock.Now();
  clock.OnLine(" Suggested action: none");
  clock.OnLine("");
  EXPECT_EQ(clock.Now(), t);
  EXPECT_TRUE(clock.Behind());
}

}  // namespace
}  // namespace mw
