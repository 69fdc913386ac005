#include "analyzer/counted_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace mw {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Ids = std::vector<std::string>;

std::string Id(int i) {
  std::string n = std::to_string(i);
  return "1xdPVP-" + std::string(6 - n.size(), '0') + n + "-0x";
}

TEST(CountedMessagesTest, IdsLeaveWithTheirHour) {
  testing::FakeClock clock;
  CountedMessages counted;
  counted.Add(clock.Now(), Id(1));  // t0
  clock.Advance(minutes(59));
  counted.Add(clock.Now(), Id(2));  // t0 + 59 min
  clock.Advance(seconds(30));
  counted.Add(clock.Now(), Id(3));  // t0 + 59.5 min
  EXPECT_EQ(counted.Since(clock.Now() - hours(1)), (Ids{Id(1), Id(2), Id(3)}));
  EXPECT_EQ(counted.Since(clock.Now() - minutes(1)), (Ids{Id(2), Id(3)}));
  // Strictly after the cutoff, as the windows count.
  EXPECT_EQ(counted.Since(clock.Now() - seconds(30)), (Ids{Id(3)}));

  // One hour after the first, the next ID pushes it out.
  clock.Advance(seconds(30));
  counted.Add(clock.Now(), Id(4));
  EXPECT_EQ(counted.Size(), 3u);
  EXPECT_EQ(counted.Since(clock.Now() - hours(1)), (Ids{Id(2), Id(3), Id(4)}));

  // Housekeeping's prune with the hour's cutoff, storage given back when none is left.
  EXPECT_FALSE(counted.Prune(clock.Now() - minutes(1)));
  EXPECT_EQ(counted.Since(clock.Now() - hours(1)), (Ids{Id(3), Id(4)}));
  EXPECT_TRUE(counted.Prune(clock.Now()));
  EXPECT_EQ(counted.Size(), 0u);
}

TEST(CountedMessagesTest, KeepsTheNewestUpToTheCap) {
  testing::FakeClock clock;
  CountedMessages counted;
  const int total = static_cast<int>(CountedMessages::kMaxKept) * 5 / 2;
  for (int i = 1; i <= total; ++i) {
    counted.Add(clock.Now(), Id(i));
    clock.Advance(nanoseconds(1));
  }
  const Ids kept = counted.Since(clock.Now() - hours(1));
  ASSERT_EQ(kept.size(), CountedMessages::kMaxKept);
  EXPECT_EQ(kept.front(), Id(total - static_cast<int>(CountedMessages::kMaxKept) + 1));
  EXPECT_EQ(kept.back(), Id(total));
  // Neither an empty ID nor one longer than Exim's is kept.
  counted.Add(clock.Now(), "");
  counted.Add(clock.Now(), std::string(CountedMessages::kMaxIdBytes + 1, 'x'));
  EXPECT_EQ(counted.Since(clock.Now() - hours(1)).back(), Id(total));
  counted.Add(clock.Now(), "1rAbCd-00000000Xyz-ABcd");
  EXPECT_EQ(counted.Since(clock.Now() - hours(1)).back(), "1rAbCd-00000000Xyz-ABcd");
}

TEST(CountedMessagesTest, AfterAnId) {
  testing::FakeClock clock;
  CountedMessages counted;
  for (int i = 1; i <= 4; ++i) counted.Add(clock.Now(), Id(i));
  EXPECT_EQ(counted.After(Id(2)), (Ids{Id(3), Id(4)}));
  EXPECT_EQ(counted.After(Id(4)), (Ids{}));
  // An ID no longer kept left before every kept one: all of them came after it.
  EXPECT_EQ(counted.After(Id(99)), (Ids{Id(1), Id(2), Id(3), Id(4)}));
  EXPECT_EQ(CountedMessages().After(Id(1)), (Ids{}));
}

}  // namespace
}  // namespace mw
