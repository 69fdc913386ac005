#include "actions/sender_hold.h"

#include <gtest/gtest.h>

#include <algorithm>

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
            .authId = "webacct",
            .aclVariables = "-aclc 0 16\nlocal submission\n--aclm _subject 5\nOffer\n"});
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
  // Its subject, in an ACL variable, spells an authentication on a line of its own.
  exim.Add({.id = "1xdPVP-0000Cc-02",
            .sender = "user@customer.example",
            .aclVariables = "--aclm 1 47\nHi\n-host_auth x\n--auth_id user@customer.example\n"});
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

// Every ID of the queue above.
std::vector<std::string> AllIds() {
  return {"1xdPVP-0000Aa-01", "1xdPVP-0000Aa-02", "1xdPVP-0000Aa-03", "1xdPVP-0000Bb-01",
          "1xdPVP-0000Cc-01", "1xdPVP-0000Cc-02", "1xdPVP-0000Cc-03", "1xdPVP-0000Dd-01"};
}

// Even with every queued message a candidate, each is frozen only when its spool header
// confirms it as the subject's.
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
      // A shared web user's script in the account's directory: its spool headers show
      // the web user (here "other"), which the submitter column names; the account's own
      // mail stays.
      {"local script: the submitter's, not the account's",
       {.kind = FindingKind::kLocalScript,
        .who = "/home/webacct/public_html",
        .account = "webacct",
        .submitter = "other"},
       {"1xdPVP-0000Bb-01"}},
  };
  for (const Case& c : cases) {
    FakeEximRunner exim;
    FillQueue(exim);
    EximQueue queue(exim, "/usr/sbin/exim");
    // Every queued header, judged: only the subject's own are selected.
    std::vector<std::string> selects;
    for (const std::string& id : AllIds()) {
      Result<std::optional<SpoolHeader>> h = queue.Header(id);
      ASSERT_TRUE(h.ok()) << c.name << ": " << h.error().text();
      if (h.value() && !h.value()->frozen && HoldSelects(c.subject, *h.value())) {
        selects.push_back(id);
      }
    }
    EXPECT_EQ(selects, c.frozen) << c.name;
    if (c.frozen.empty()) continue;
    // Counted with another customer's queued message: the spool proves the finding (at
    // least half are the subject's), and only the subject's are frozen.
    std::vector<std::string> counted = c.frozen;
    const bool other_is_subject =
        std::find(c.frozen.begin(), c.frozen.end(), "1xdPVP-0000Bb-01") != c.frozen.end();
    counted.push_back(other_is_subject ? "1xdPVP-0000Aa-01" : "1xdPVP-0000Bb-01");
    Result<HoldReport> held = HoldCountedMessages(queue, c.subject, counted, false);
    ASSERT_TRUE(held.ok()) << c.name << ": " << held.error().text();
    std::vector<std::string> frozen_now;
    for (const std::string& id : exim.FrozenIds()) {
      if (id != "1xdPVP-0000Aa-03") frozen_now.push_back(id);
    }
    EXPECT_EQ(frozen_now, c.frozen) << c.name;
    EXPECT_EQ(held.value().counted, counted.size()) << c.name;
    EXPECT_EQ(held.value().proven, c.frozen.size()) << c.name;
    EXPECT_EQ(held.value().frozen, c.frozen.size()) << c.name;
  }
}

// Forged arrivals of a victim's login: the finding counted mostly invented IDs and one
// real queued message of the victim. Exim's spool proves too few of them, so nothing is
// frozen, and the reading stops once the finding cannot be proven any more.
TEST(SenderHoldTest, NoFreezeWithoutTheSpool_sProof) {
  const ActionSubject victim{.kind = FindingKind::kAuthenticated,
                             .who = "user@customer.example",
                             .account = "user@customer.example"};
  struct Case {
    const char* name;
    std::vector<std::string> counted;
    bool proven;
    size_t headersRead;
  } cases[] = {
      {"one real among invented",
       {"1xdPVP-0000Cc-01", "1xdPVP-0000Zz-01", "1xdPVP-0000Zz-02", "1xdPVP-0000Zz-03",
        "1xdPVP-0000Zz-04", "1xdPVP-0000Zz-05", "1xdPVP-0000Zz-06"},
       false,
       5},  // 4 unproven of 7 end the reading
      {"another customer's and malformed IDs prove nothing",
       {"1xdPVP-0000Cc-01", "1xdPVP-0000Bb-01", "1xdPVP-0000Aa-01", "not-an-id"},
       false,
       3},
      {"half proven is enough", {"1xdPVP-0000Cc-01", "1xdPVP-0000Zz-01"}, true, 2},
  };
  for (const Case& c : cases) {
    FakeEximRunner exim;
    FillQueue(exim);
    EximQueue queue(exim, "/usr/sbin/exim");
    Result<HoldReport> held = HoldCountedMessages(queue, victim, c.counted, false);
    ASSERT_TRUE(held.ok()) << c.name << ": " << held.error().text();
    EXPECT_EQ(SpoolProves(held.value()), c.proven) << c.name;
    const bool frozen = std::ranges::count(exim.FrozenIds(), "1xdPVP-0000Cc-01") == 1;
    EXPECT_EQ(frozen, c.proven) << c.name;
    EXPECT_EQ(exim.Runs().size(), c.headersRead + (c.proven ? 1 : 0)) << c.name;
    if (!c.proven) {
      EXPECT_TRUE(NothingToHold(held.value()).ends_with(kNoSpoolProof)) << c.name;
    }
  }
}

// One shared Exim user (PHP as nobody) for two customers' directories: only the counted
// IDs are candidates, so the other directory's mail stays, though its spool header
// would confirm it just as well. No queue listing is asked for.
TEST(SenderHoldTest, OnlyTheCountedMessagesAreCandidates) {
  FakeEximRunner exim;
  for (const char* id : {"1xdPVP-0000Ee-01", "1xdPVP-0000Ee-02", "1xdPVP-0000Ff-01"}) {
    exim.Add({.id = id,
              .login = "nobody",
              .uid = 65534,
              .sender = "nobody@host.example",
              .local = true,
              .authId = "nobody"});
  }
  EximQueue queue(exim, "/usr/sbin/exim");
  const ActionSubject subject{
      .kind = FindingKind::kLocalScript, .who = "/home/custa/public_html", .account = "nobody"};
  // Each candidate once, in order; IDs delivered meanwhile are passed over.
  Result<HoldReport> held = HoldCountedMessages(
      queue, subject,
      {"1xdPVP-0000Ee-01", "1xdPVP-0000Ee-00", "1xdPVP-0000Ee-02", "1xdPVP-0000Ee-01"}, false);
  ASSERT_TRUE(held.ok()) << held.error().text();
  EXPECT_EQ(exim.FrozenIds(), (std::vector<std::string>{"1xdPVP-0000Ee-01", "1xdPVP-0000Ee-02"}));
  EXPECT_EQ(held.value().counted, 3u);
  EXPECT_EQ(held.value().queued, 2u);
  EXPECT_EQ(held.value().frozen, 2u);
  for (const ChildRequest& r : exim.Runs()) EXPECT_NE(r.argv.at(1), "-bpr");
}

TEST(SenderHoldTest, DryRunCountsAndFreezesNothing) {
  FakeEximRunner exim;
  FillQueue(exim);
  EximQueue queue(exim, "/usr/sbin/exim");
  ActionSubject subject{
      .kind = FindingKind::kLocalScript, .who = "/home/webacct/public_html", .account = "webacct"};
  Result<HoldReport> held = HoldCountedMessages(
      queue, subject,
      {"1xdPVP-0000Aa-01", "1xdPVP-0000Aa-02", "1xdPVP-0000Aa-03", "1xdPVP-0000Dd-01"}, true);
  ASSERT_TRUE(held.ok()) << held.error().text();
  EXPECT_EQ(held.value().selected, 2u);
  EXPECT_EQ(held.value().frozen, 0u);
  EXPECT_EQ(exim.FrozenIds(), std::vector<std::string>{"1xdPVP-0000Aa-03"});
  for (const ChildRequest& r : exim.Runs()) EXPECT_NE(r.argv.at(1), "-Mf");
}

TEST(SenderHoldTest, ReportsAFailingEximAndPassesItOnlyMessageIds) {
  ActionSubject subject{.kind = FindingKind::kLocalScript, .account = "webacct"};
  FakeEximRunner broken;
  FillQueue(broken);
  broken.headerError = "Permission denied\n";
  EximQueue broken_queue(broken, "/usr/sbin/exim");
  Result<HoldReport> failed = HoldCountedMessages(broken_queue, subject, AllIds(), false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "exim -Mvh: exit 1: Permission denied");
  EXPECT_TRUE(broken.FrozenIds() == std::vector<std::string>{"1xdPVP-0000Aa-03"});

  // Text that is no message ID never reaches Exim's command line.
  FakeEximRunner exim;
  FillQueue(exim);
  EximQueue queue(exim, "/usr/sbin/exim");
  Result<HoldReport> held =
      HoldCountedMessages(queue, subject, {"-Mrm", "1xdPVP-0000Aa-01 -Mrm", "../x"}, false);
  ASSERT_TRUE(held.ok()) << held.error().text();
  EXPECT_EQ(held.value().counted, 3u);
  EXPECT_EQ(held.value().queued, 0u);
  EXPECT_TRUE(exim.Runs().empty());
}

TEST(SenderHoldTest, WhyNothingWasHeld) {
  const struct {
    HoldReport report;
    const char* reason;
  } cases[] = {
      {{}, "no counted messages stored with the finding"},
      {{.counted = 10, .unproven = 10}, "none of the 10 counted messages is still queued"},
      {{.counted = 1, .unproven = 1}, "none of the 1 counted message is still queued"},
      {{.counted = 4, .queued = 3, .wasFrozen = 3, .proven = 3},
       "3 of the 4 counted messages are still queued, all frozen already"},
      {{.counted = 2, .queued = 1, .wasFrozen = 1, .proven = 1},
       "1 of the 2 counted messages is still queued, all frozen already"},
      {{.counted = 10, .queued = 10, .wasFrozen = 8, .proven = 8},
       "2 of the 10 counted messages are still queued unfrozen, none confirmed as the sender's "
       "by its spool header"},
      // Too few proven: the reason says how many were not, once the reading stopped.
      {{.counted = 10, .queued = 3, .wasFrozen = 3, .proven = 3, .unproven = 6},
       "6 of the 10 counted messages are not in Exim's queue as the sender's (delivered, or "
       "never there): no proof outside the log"},
      {{.counted = 3, .queued = 1, .proven = 1, .unproven = 2},
       "2 of the 3 counted messages are not in Exim's queue as the sender's (delivered, or "
       "never there): no proof outside the log"},
      {{.counted = 10, .unproven = 6},
       "6 of the 10 counted messages are not in Exim's queue as the sender's (delivered, or "
       "never there): no proof outside the log"},
  };
  for (const auto& c : cases) EXPECT_EQ(NothingToHold(c.report), c.reason);
}

}  // namespace
}  // namespace mw
