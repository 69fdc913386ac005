#include "actions/sender_hold.h"

#include <gtest/gtest.h>

#include "support/fake_exim.h"

namespace mw {
namespace {

using testing::FakeEximRunner;
using testing::FakeQueuedMessage;

// A queue with every way a message can resemble a sender's without being one of them.
void FillQueue(FakeEximRunner& exim) {
  // The script's account: two local submissions, one of them with another sender.
  exim.Add({.id = "1xdPVP-0000Aa-01",
            .login = "webacct",
            .uid = 1002,
            .sender = "webacct@host.example",
            .local = true,
            .authId = "webacct"});
  exim.Add({.id = "1xdPVP-0000Aa-02",
            .login = "webacct",
            .uid = 1002,
            .sender = "shop@customer.example",
            .local = true,
            .authId = "webacct"});
  // Already frozen: left alone, not counted.
  exim.Add({.id = "1xdPVP-0000Aa-03",
            .login = "webacct",
            .uid = 1002,
            .sender = "webacct@host.example",
            .local = true,
            .frozen = true});
  // Another account's script.
  exim.Add({.id = "1xdPVP-0000Bb-01",
            .login = "other",
            .uid = 1003,
            .sender = "webacct@host.example",
            .local = true,
            .authId = "other"});
  // SMTP with the login, authenticated; and one whose envelope sender merely names it.
  exim.Add({.id = "1xdPVP-0000Cc-01",
            .sender = "anything@spam.example",
            .hostAuth = "dovecot_login",
            .authId = "user@customer.example"});
  exim.Add({.id = "1xdPVP-0000Cc-02", .sender = "user@customer.example"});
  // A local submission by an account named like the login: no SMTP authentication.
  exim.Add({.id = "1xdPVP-0000Cc-03",
            .login = "user@customer.example",
            .uid = 1004,
            .sender = "user@customer.example",
            .local = true,
            .authId = "user@customer.example"});
  // Gone by the time its header is read.
  exim.Add({.id = "1xdPVP-0000Dd-01",
            .login = "webacct",
            .uid = 1002,
            .sender = "webacct@host.example",
            .local = true,
            .vanishes = true});
}

TEST(SenderHoldTest, FreezesExactlyTheSubject_sMessages) {
  struct Case {
    const char* name;
    ActionSubject subject;
    std::vector<std::string> frozen;  // besides the one frozen before
  } cases[] = {
      {"local script: the account's local submissions",
       {.kind = FindingKind::kLocalScript,
        .who = "/home/webacct/public_html",
        .account = "webacct",
        .sender = "webacct@host.example"},
       {"1xdPVP-0000Aa-01", "1xdPVP-0000Aa-02"}},
      {"local relay: the account's, with the finding's sender",
       {.kind = FindingKind::kLocalRelay,
        .who = "shop@customer.example",
        .account = "webacct",
        .sender = "shop@customer.example"},
       {"1xdPVP-0000Aa-02"}},
      {"authenticated: SMTP with that login only",
       {.kind = FindingKind::kAuthenticated,
        .who = "user@customer.example",
        .account = "user@customer.example",
        .sender = "user@customer.example"},
       {"1xdPVP-0000Cc-01"}},
      {"nobody's messages",
       {.kind = FindingKind::kLocalScript, .who = "/home/none", .account = "none"},
       {}},
  };
  for (const Case& c : cases) {
    FakeEximRunner exim;
    FillQueue(exim);
    EximQueue queue(exim, "/usr/sbin/exim");
    Result<HoldReport> held = HoldSenderMessages(queue, c.subject, false, 100);
    ASSERT_TRUE(held.ok()) << c.name << ": " << held.error().text();
    std::vector<std::string> frozen_now;
    for (const std::string& id : exim.FrozenIds()) {
      if (id != "1xdPVP-0000Aa-03") frozen_now.push_back(id);
    }
    EXPECT_EQ(frozen_now, c.frozen) << c.name;
    EXPECT_EQ(held.value().selected, c.frozen.size()) << c.name;
    EXPECT_EQ(held.value().frozen, c.frozen.size()) << c.name;
    EXPECT_EQ(held.value().examined, 6u) << c.name;  // 8 listed, 1 frozen, 1 gone
  }
}

TEST(SenderHoldTest, DryRunCountsAndFreezesNothing) {
  FakeEximRunner exim;
  FillQueue(exim);
  EximQueue queue(exim, "/usr/sbin/exim");
  ActionSubject subject{
      .kind = FindingKind::kLocalScript, .who = "/home/webacct/public_html", .account = "webacct"};
  Result<HoldReport> held = HoldSenderMessages(queue, subject, true, 100);
  ASSERT_TRUE(held.ok()) << held.error().text();
  EXPECT_EQ(held.value().selected, 2u);
  EXPECT_EQ(held.value().frozen, 0u);
  EXPECT_EQ(exim.FrozenIds(), std::vector<std::string>{"1xdPVP-0000Aa-03"});
  for (const ChildRequest& r : exim.Runs()) EXPECT_NE(r.argv.at(1), "-Mf");
}

TEST(SenderHoldTest, ExaminesAtMostTheLimitAndReportsAFailingExim) {
  FakeEximRunner exim;
  FillQueue(exim);
  EximQueue queue(exim, "/usr/sbin/exim");
  ActionSubject subject{.kind = FindingKind::kLocalScript, .account = "webacct"};
  Result<HoldReport> held = HoldSenderMessages(queue, subject, false, 1);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held.value().examined, 1u);
  EXPECT_EQ(exim.FrozenIds(), (std::vector<std::string>{"1xdPVP-0000Aa-01", "1xdPVP-0000Aa-03"}));

  FakeEximRunner broken;
  broken.listingError = "exim: permission denied: not an admin user\n";
  EximQueue broken_queue(broken, "/usr/sbin/exim");
  Result<HoldReport> failed = HoldSenderMessages(broken_queue, subject, false, 100);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "exim -bpr: exit 1: exim: permission denied: not an admin user");
}

}  // namespace
}  // namespace mw
