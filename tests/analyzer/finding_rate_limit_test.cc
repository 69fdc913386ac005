#include "analyzer/finding_rate_limit.h"

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/recording_sink.h"

namespace mw {
namespace {

Finding Login(const std::string& login, const std::string& interval = "10/m") {
  return Finding{.kind = FindingKind::kAuthenticated,
                 .source = "Authenticated User",
                 .sender = login,
                 .authsender = "dovecot_login:" + login,
                 .timeinterval = interval,
                 .remarks = "Spam subject: x",
                 .messages = {"1xdPVQ-0000Au-01"}};
}

Finding Forged(const std::string& dir, const std::string& owner = "mallory") {
  return Finding{.kind = FindingKind::kForgedLogLines,
                 .source = "Forged Log Lines",
                 .sender = owner,
                 .cwd = dir,
                 .account = owner};
}

class FindingRateLimitTest : public ::testing::Test {
 protected:
  testing::CapturedLog log_;
  testing::RecordingSink sink_;
  FindingRateLimit limit_{sink_, log_.clock, log_.logger};
};

// One sender going on: its first finding per rule passes at once, the rest of the period
// is one summary row with the count, written when the period ends (at the next finding or
// a sweep), with the last folded finding's columns.
TEST_F(FindingRateLimitTest, FoldsOneSender_sFindingsIntoOneSummaryPerPeriod) {
  limit_.SaveDB(Login("u@c.example"));
  limit_.SaveDB(Login("u@c.example", "50/h"));  // another rule of the same climb
  for (int i = 0; i < 30; ++i) {
    Finding f = Login("u@c.example");
    f.messages = {"1xdPVQ-0000Au-" + std::to_string(10 + i)};
    limit_.SaveDB(std::move(f));
    log_.clock.Advance(std::chrono::seconds(10));
  }
  limit_.SaveDB(Login("v@c.example"));  // another sender is never held up
  ASSERT_EQ(sink_.size(), 3u);
  limit_.FlushDue();  // 300 s in: the period goes on
  EXPECT_EQ(sink_.size(), 3u);

  log_.clock.Advance(kFoldPeriod - std::chrono::seconds(300));
  limit_.FlushDue();
  const std::vector<Finding> rows = sink_.findings();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].remarks, "Folded: 30 more findings of this sender in 10 min");
  EXPECT_EQ(rows[3].sender, "u@c.example");
  EXPECT_EQ(rows[3].timeinterval, "10/m");
  EXPECT_EQ(rows[3].messages, std::vector<std::string>{"1xdPVQ-0000Au-39"});
  EXPECT_EQ(log_.Messages().back(),
            "Findings folded: authenticated u@c.example: 30 more findings in 10 min, stored as "
            "one summary row\n");
  // A new period: the sender's next finding passes again; a period with nothing folded
  // leaves no summary.
  limit_.SaveDB(Login("u@c.example"));
  log_.clock.Advance(kFoldPeriod);
  limit_.FlushDue();
  EXPECT_EQ(sink_.size(), 5u);
  EXPECT_EQ(limit_.Keys(), 0u);
}

// A flood of forged directory lines, each directory new: the class
// passes kClassBound findings per period and counts the rest into one summary, while a
// real finding of another class passes at once in the middle of it.
TEST_F(FindingRateLimitTest, BoundsAClassWhoseKeyTheAttackerChooses) {
  for (int i = 0; i < 5000; ++i) {
    limit_.SaveDB(Forged("/home/mallory/d\n" + std::to_string(i)));
    if (i == 2500) limit_.SaveDB(Login("spammer@c.example"));
  }
  std::vector<Finding> rows = sink_.findings();
  ASSERT_EQ(rows.size(), kClassBound + 1);
  EXPECT_EQ(rows.back().sender, "spammer@c.example");
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{
                "Findings folded: more than 20 forged_log_lines findings in 10 min; the rest of "
                "the class is counted into one summary row\n"});
  log_.clock.Advance(kFoldPeriod);
  limit_.FlushDue();
  rows = sink_.findings();
  ASSERT_EQ(rows.size(), kClassBound + 2);
  EXPECT_EQ(rows.back().remarks, "Folded: 4980 more findings of this class in 10 min");
  EXPECT_EQ(rows.back().cwd, "/home/mallory/d\n4999");
  EXPECT_LE(limit_.Keys(), kClassBound + 1);
}

// At stop (or the end of a replay) every pending count is written; past the key bound
// the oldest keys' summaries come early, so nothing is lost and memory stays bounded.
TEST_F(FindingRateLimitTest, FlushAllAndTheKeyBoundLoseNoCount) {
  limit_.SaveDB(Login("a@c.example"));
  limit_.SaveDB(Login("a@c.example"));
  limit_.FlushAll();
  ASSERT_EQ(sink_.size(), 2u);
  EXPECT_EQ(sink_.findings()[1].remarks, "Folded: 1 more findings of this sender in 10 min");

  testing::RecordingSink sink;
  FindingRateLimit limit(sink, log_.clock, log_.logger);
  for (size_t i = 0; i <= kMaxFoldKeys; ++i) {
    limit.SaveDB(Login("k" + std::to_string(i)));
    if (i == 0) limit.SaveDB(Login("k0"));
  }
  EXPECT_EQ(limit.Keys(), kMaxFoldKeys);
  // k0 was the oldest: its summary was written when the table overflowed.
  const std::vector<Finding> rows = sink.findings();
  ASSERT_EQ(rows.size(), kMaxFoldKeys + 2);
  EXPECT_EQ(rows[kMaxFoldKeys].sender, "k0");
  EXPECT_EQ(rows[kMaxFoldKeys].remarks, "Folded: 1 more findings of this sender in 10 min");
}

}  // namespace
}  // namespace mw
