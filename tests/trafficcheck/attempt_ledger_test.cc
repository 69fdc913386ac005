// The attempt ledger on explicit times: repeats, the per-account limit, the minute's
// summary and the bounds.
#include "trafficcheck/attempt_ledger.h"

#include <gtest/gtest.h>

namespace mw::testing {
namespace {

using namespace std::chrono_literals;
using V = AttemptVerdict;

const MonoTime t0 = MonoTime(1000h);

AttemptKey Key(int64_t uid, uint16_t port, uint8_t dst = 20) {
  AttemptKey k;
  k.uid = uid;
  k.src = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 10};
  k.src_port = port;
  k.dst = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, dst};
  return k;
}

TEST(AttemptLedgerTest, RepeatsWithinSixtySecondsOfThePreviousSyn) {
  AttemptLedger l;
  EXPECT_EQ(l.Admit(Key(1, 40000), t0), V::kFinding);
  EXPECT_EQ(l.Admit(Key(1, 40000), t0), V::kRepeat);          // second interface
  EXPECT_EQ(l.Admit(Key(1, 40000), t0 + 31s), V::kRepeat);    // retransmissions...
  EXPECT_EQ(l.Admit(Key(1, 40000), t0 + 63s), V::kRepeat);    // ...each within 60 s
  EXPECT_EQ(l.Admit(Key(1, 40000), t0 + 124s), V::kFinding);  // 61 s of silence
  // Any other part of the key makes another attempt.
  EXPECT_EQ(l.Admit(Key(2, 40000), t0 + 124s), V::kFinding);
  EXPECT_EQ(l.Admit(Key(1, 40001), t0 + 124s), V::kFinding);
  EXPECT_EQ(l.Admit(Key(1, 40000, 21), t0 + 124s), V::kFinding);
}

TEST(AttemptLedgerTest, TwentyFindingsAMinuteThenOneSummary) {
  AttemptLedger l;
  for (uint16_t i = 0; i < 20; ++i) {
    EXPECT_EQ(l.Admit(Key(1, static_cast<uint16_t>(40000 + i)), t0 + 1s * i), V::kFinding) << i;
  }
  EXPECT_FALSE(l.NextEnd().has_value());  // nothing counted yet
  for (uint16_t i = 0; i < 7; ++i) {
    EXPECT_EQ(
        l.Admit(Key(1, static_cast<uint16_t>(41000 + i), static_cast<uint8_t>(i % 2)), t0 + 30s),
        V::kCounted);
  }
  EXPECT_EQ(l.Admit(Key(1, 41000, 0), t0 + 31s), V::kRepeat);  // not counted twice
  EXPECT_EQ(l.Admit(Key(2, 42000), t0 + 40s), V::kFinding);    // other accounts go on
  ASSERT_EQ(l.NextEnd(), t0 + 60s);
  EXPECT_TRUE(l.TakeEnded(t0 + 59s).empty());
  EXPECT_EQ(l.TakeEnded(t0 + 60s),
            (std::vector<FloodSummary>{{.uid = 1, .attempts = 7, .destinations = 2}}));
  EXPECT_TRUE(l.TakeEnded(t0 + 61s).empty());
  EXPECT_FALSE(l.NextEnd().has_value());
  // A late-judged attempt of that minute is counted into a further summary, not taken
  // for a finding; the next minute starts afresh.
  EXPECT_EQ(l.Admit(Key(1, 41500), t0 + 59s), V::kCounted);
  EXPECT_EQ(l.TakeEnded(t0 + 62s),
            (std::vector<FloodSummary>{{.uid = 1, .attempts = 1, .destinations = 1}}));
  EXPECT_EQ(l.Admit(Key(1, 43000), t0 + 60s), V::kFinding);
}

TEST(AttemptLedgerTest, MemoryIsBounded) {
  AttemptLedger l;
  for (uint32_t i = 0; i < AttemptLedger::kMaxRemembered + 100; ++i) {
    AttemptKey k = Key(static_cast<int64_t>(i / 60000), static_cast<uint16_t>(i % 60000));
    l.Admit(k, t0);
  }
  EXPECT_LE(l.remembered(), AttemptLedger::kMaxRemembered);
  // Destinations are told apart up to the cap, then the count says "at least".
  AttemptLedger d;
  for (uint16_t i = 0; i < 20; ++i) d.Admit(Key(1, i), t0);
  for (uint32_t i = 0; i < AttemptLedger::kMaxDestinations + 10; ++i) {
    AttemptKey k = Key(1, static_cast<uint16_t>(1000 + i));
    k.dst[12] = static_cast<uint8_t>(i >> 8);
    k.dst[13] = static_cast<uint8_t>(i);
    EXPECT_EQ(d.Admit(k, t0), V::kCounted);
  }
  std::vector<FloodSummary> s = d.TakeEnded(t0 + 60s);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].attempts, AttemptLedger::kMaxDestinations + 10);
  EXPECT_EQ(s[0].destinations, AttemptLedger::kMaxDestinations);
  EXPECT_TRUE(s[0].destinations_capped);
}

}  // namespace
}  // namespace mw::testing
