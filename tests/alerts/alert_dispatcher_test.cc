#include "alerts/alert_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/event_store.h"
#include "support/capture_log.h"
#include "support/db_rows.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Ids = std::vector<std::vector<int64_t>>;

// Records the findings of each accepted alert; refuses everything while down.
class FakeChannel final : public AlertChannel {
 public:
  explicit FakeChannel(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string Target() const override { return "target-of-" + name_; }
  Status Deliver(const Alert& alert) override {
    ++attempts;
    if (down) return Error("HTTP 503");
    std::vector<int64_t> ids;
    for (const StoredFinding& f : alert.findings) ids.push_back(f.id);
    delivered.push_back(ids);
    several.push_back(alert.severalSenders);
    return OkStatus();
  }
  bool down = false;
  int attempts = 0;
  Ids delivered;
  std::vector<bool> several;  // Alert::severalSenders of each

 private:
  std::string name_;
};

// The event database, a dispatcher over fake channels, and the fake clock that drives it.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<Reporter>> w = InitDB(db_, log_.logger, RealFileSystem());
    ASSERT_TRUE(w.ok()) << w.error().text();
    writer_ = std::move(w).value();
  }
  void Store(const std::string& sender, FindingKind kind = FindingKind::kLocalRelay) {
    const Finding f{
        .kind = kind,
        .source = std::string(kind == FindingKind::kDirectSmtp ? "1001" : kSourceLocalRelay),
        .sender = sender,
        .timeinterval = "10/m"};
    ASSERT_TRUE(writer_->Save(f).status.ok());
  }
  // A fresh dispatcher on the same database, as after a restart; its channels are
  // `email` and `webhook`.
  void Restart() {
    dispatcher_.reset();
    findings_ = std::make_unique<FindingsDb>(db_, RealFileSystem());
    auto a = std::make_unique<FakeChannel>("email");
    auto b = std::make_unique<FakeChannel>("webhook");
    email_ = a.get();
    webhook_ = b.get();
    std::vector<std::unique_ptr<AlertChannel>> channels;
    channels.push_back(std::move(a));
    channels.push_back(std::move(b));
    dispatcher_ = std::make_unique<AlertDispatcher>(
        std::move(channels), *findings_, log_.clock, log_.logger,
        AlertDispatcherOptions{.quietPeriod = minutes(15), .host = "h"});
    ASSERT_TRUE(dispatcher_->Init().ok());
  }
  void Advance(std::chrono::nanoseconds d) {
    log_.clock.Advance(d);
    dispatcher_->Step();
  }

  testing::TempDir dir_;
  const std::string db_ = dir_ / "events.db";
  testing::CapturedLog log_;
  std::unique_ptr<Reporter> writer_;
  std::unique_ptr<FindingsDb> findings_;
  std::unique_ptr<AlertDispatcher> dispatcher_;
  FakeChannel* email_ = nullptr;
  FakeChannel* webhook_ = nullptr;
};

TEST_F(DispatcherTest, FirstFindingAtOnceTheRestOfTheQuietPeriodAsOneAlert) {
  Store("old@example.com");  // stored before alerts were ever on: not sent
  Restart();
  EXPECT_EQ(log_.Messages().back(),
            "Alerts on: email target-of-email, webhook target-of-webhook (quiet period 15 min)\n");
  Store("a@example.com");  // 2
  Store("b@example.com");  // 3
  dispatcher_->Step();
  EXPECT_EQ(email_->delivered, (Ids{{2}, {3}}));
  Store("a@example.com");  // 4
  Advance(minutes(5));
  Store("a@example.com");  // 5
  // The same account as a direct-SMTP finding is another sender.
  Store("a@example.com", FindingKind::kDirectSmtp);  // 6
  Advance(minutes(5));
  EXPECT_EQ(email_->delivered, (Ids{{2}, {3}, {6}}));
  Advance(minutes(5));  // a's period ends: what it gathered goes as one alert
  EXPECT_EQ(email_->delivered, (Ids{{2}, {3}, {6}, {4, 5}}));
  EXPECT_EQ(webhook_->delivered, email_->delivered);
  Store("a@example.com");  // 7: within the next period, opened when 4 and 5 went
  Advance(minutes(14));
  EXPECT_EQ(email_->delivered.size(), 4u);
  Advance(minutes(1));
  EXPECT_EQ(email_->delivered.back(), (std::vector<int64_t>{7}));
  Advance(minutes(15));    // a period with nothing gathered closes
  Store("a@example.com");  // 8: at once again
  dispatcher_->Step();
  EXPECT_EQ(email_->delivered.back(), (std::vector<int64_t>{8}));
  EXPECT_EQ(dispatcher_->Stats("email")->sent.load(), 6u);
  EXPECT_EQ(dispatcher_->Stats("email")->failed.load(), 0u);
  EXPECT_EQ(dispatcher_->Stats("command"), nullptr);
}

// A flood of distinct senders of one class: the first kMaxSenderAlertsPerClass are
// alerted one by one, the rest of the class's quiet period is one alert of several
// senders; a sender of another class in the middle is alerted at once.
TEST_F(DispatcherTest, AFloodOfDistinctSendersIsAFewAlerts) {
  Restart();
  const int flood = 500;
  for (int i = 0; i < flood; ++i) {
    Store("forged" + std::to_string(i) + "@example.com", FindingKind::kForgedLogLines);
    if (i == 250) Store("real@example.com");  // id 252
  }
  dispatcher_->Step();  // reads 2,000 rows a pass at most: all of them here
  ASSERT_EQ(email_->delivered.size(), kMaxSenderAlertsPerClass + 1);
  EXPECT_EQ(email_->delivered.back(), std::vector<int64_t>{252});
  Advance(minutes(15));
  ASSERT_EQ(email_->delivered.size(), kMaxSenderAlertsPerClass + 2);
  EXPECT_EQ(email_->delivered.back().size(), flood - kMaxSenderAlertsPerClass);
  std::vector<bool> several(kMaxSenderAlertsPerClass + 2, false);
  several.back() = true;
  EXPECT_EQ(email_->several, several);
}

// One sender's flood fills what a channel may hold: the gathered findings go at once as
// one alert, and a new sender stored behind them is alerted without waiting for the
// quiet period to end.
TEST_F(DispatcherTest, AFullChannelSendsWhatItGatheredAndReadsOn) {
  Restart();
  const int64_t flood = kMaxPendingFindings + 10;
  for (int64_t i = 0; i < flood; ++i) Store("a@example.com");
  Store("new@example.com");
  for (int i = 0; i < 4; ++i) dispatcher_->Step();
  ASSERT_GE(email_->delivered.size(), 3u);
  EXPECT_EQ(email_->delivered[0], std::vector<int64_t>{1});
  EXPECT_EQ(email_->delivered[1].size(), kMaxPendingFindings);
  EXPECT_NE(std::find(email_->delivered.begin(), email_->delivered.end(),
                      std::vector<int64_t>{flood + 1}),
            email_->delivered.end());
}

TEST_F(DispatcherTest, ADownChannelBacksOffAloneAndGetsEveryAlertOnce) {
  Restart();
  webhook_->down = true;
  Store("a@example.com");
  Store("b@example.com");
  dispatcher_->Step();
  EXPECT_EQ(email_->delivered, (Ids{{1}, {2}}));
  EXPECT_EQ(webhook_->attempts, 1);
  // Attempts at 2, 4, 8, ... s after each failure, at most 300 s apart.
  const int pauses[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (int pause : pauses) {
    const int before = webhook_->attempts;
    Advance(seconds(pause - 1));
    EXPECT_EQ(webhook_->attempts, before) << pause;
    Advance(seconds(1));
    EXPECT_EQ(webhook_->attempts, before + 1) << pause;
  }
  EXPECT_EQ(webhook_->delivered, Ids{});
  EXPECT_EQ(dispatcher_->Stats("webhook")->failed.load(), 11u);
  EXPECT_EQ(log_.Messages().back(),
            "Alert delivery failed: webhook target-of-webhook: HTTP 503; next attempt in 300 s (2 "
            "alerts waiting)\n");

  webhook_->down = false;
  Store("c@example.com");
  Advance(seconds(300));
  EXPECT_EQ(webhook_->delivered, (Ids{{1}, {2}, {3}}));
  EXPECT_EQ(email_->delivered, (Ids{{1}, {2}, {3}}));
  EXPECT_EQ(log_.Messages()[log_.Messages().size() - 1],
            "Alert delivery recovered: webhook target-of-webhook after 11 failed attempts\n");
  // The pause starts small again.
  webhook_->down = true;
  Store("d@example.com");
  Advance(seconds(1));
  webhook_->down = false;
  Advance(seconds(2));
  EXPECT_EQ(webhook_->delivered.back(), (std::vector<int64_t>{4}));
}

TEST_F(DispatcherTest, ARestartSendsWhatWasNotDeliveredAndNothingTwice) {
  Restart();
  webhook_->down = true;
  Store("a@example.com");  // 1: at once
  dispatcher_->Step();
  Store("a@example.com");  // 2: gathered
  Store("b@example.com");  // 3: at once, delivered ahead of 2
  dispatcher_->Step();
  EXPECT_EQ(email_->delivered, (Ids{{1}, {3}}));
  EXPECT_EQ(webhook_->delivered, Ids{});
  Result<testing::Rows> saved =
      testing::QueryRows(db_, "SELECT channel, id FROM alert_delivery ORDER BY channel, id");
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved.value(), (testing::Rows{{"email", "1"}, {"email", "3"}, {"webhook", "0"}}));

  Restart();  // the webhook works again; finding 2 waited for its period when we stopped
  dispatcher_->Step();
  EXPECT_EQ(email_->delivered, (Ids{{2}}));
  // The webhook groups its three afresh: a's second finding waits for a's period.
  EXPECT_EQ(webhook_->delivered, (Ids{{1}, {3}}));
  Advance(minutes(15));
  EXPECT_EQ(webhook_->delivered, (Ids{{1}, {3}, {2}}));
  EXPECT_EQ(email_->delivered, (Ids{{2}}));
  saved = testing::QueryRows(db_, "SELECT channel, id FROM alert_delivery ORDER BY channel, id");
  EXPECT_EQ(saved.value(), (testing::Rows{{"email", "3"}, {"webhook", "3"}}));
  Restart();
  dispatcher_->Step();
  EXPECT_EQ(email_->delivered, Ids{});
  EXPECT_EQ(webhook_->delivered, Ids{});
}

// A backup moved over the database while the dispatcher runs (the writer then gives new
// findings the ids of rows delivered already): every new row goes out once, no row
// delivered before goes out again, whether the writer or the dispatcher meets the new
// file first.
TEST_F(DispatcherTest, ARestoredBackupSendsItsNewRowsOnceAndNothingTwice) {
  struct Case {
    const char* name;
    bool backupBeforeAlerts;  // the backup holds no marks: taken before alerts were on
    bool writerFirst;         // a finding is stored before the dispatcher's next pass
  } cases[] = {
      {"backup with marks, dispatcher first", false, false},
      {"backup with marks, writer first", false, true},
      {"backup without marks, dispatcher first", true, false},
      {"backup without marks, writer first", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatcher_.reset();
    findings_.reset();
    writer_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((db_ + suffix).c_str());
    Result<std::unique_ptr<Reporter>> w = InitDB(db_, log_.logger, RealFileSystem());
    ASSERT_TRUE(w.ok()) << w.error().text();
    writer_ = std::move(w).value();
    const std::string backup = dir_ / "backup.db";
    std::remove(backup.c_str());

    Store("old@example.com");  // 1
    if (c.backupBeforeAlerts) {
      ASSERT_TRUE(testing::BackUpDatabase(db_, backup).ok());
      Restart();
    } else {
      Restart();
      Store("a@example.com");  // 2
      dispatcher_->Step();
      Store("b@example.com");  // 3: in the backup, not yet delivered by its marks
      ASSERT_TRUE(testing::BackUpDatabase(db_, backup).ok());
    }
    Store("c@example.com");
    Store("d@example.com");
    dispatcher_->Step();
    const Ids before = c.backupBeforeAlerts ? Ids{{2}, {3}} : Ids{{2}, {3}, {4}, {5}};
    ASSERT_EQ(email_->delivered, before);

    ASSERT_EQ(::rename(backup.c_str(), db_.c_str()), 0);
    const int64_t first_new = c.backupBeforeAlerts ? 2 : 4;
    if (c.writerFirst) Store("new1@example.com");
    dispatcher_->Step();
    if (!c.writerFirst) Store("new1@example.com");
    Store("new2@example.com");
    dispatcher_->Step();
    Advance(minutes(20));
    Ids expected = before;
    expected.push_back({first_new});
    expected.push_back({first_new + 1});
    EXPECT_EQ(email_->delivered, expected);
    EXPECT_EQ(webhook_->delivered, expected);
    // The marks went into the new file.
    Result<testing::Rows> saved =
        testing::QueryRows(db_, "SELECT channel, min(id) FROM alert_delivery GROUP BY channel");
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ(saved.value(), (testing::Rows{{"email", std::to_string(first_new + 1)},
                                            {"webhook", std::to_string(first_new + 1)}}));
    // And a restart on the restored file sends nothing again.
    Restart();
    Advance(minutes(20));
    EXPECT_EQ(email_->delivered, Ids{});
  }
}

}  // namespace
}  // namespace mw
