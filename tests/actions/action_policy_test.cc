/*
 * Checks how a finding becomes an action. SubjectOf turns a stored finding into a subject or an
 * error, and ActionPolicy::Decide weighs that subject against a Config and answers with an action,
 * a skip and its reason, or neither. Time comes from a fake clock and users from an in-memory
 * table, so no result depends on the host's accounts. Decide remembers whom it acted on, so the
 * order of the calls on one policy and the clock steps between them are part of each test. The
 * reading of UID_MIN from login.defs text is tested on its own.
 */
#include "actions/action_policy.h"

#include <gtest/gtest.h>

#include <map>

#include "support/fake_clock.h"

namespace mw {
namespace {

using namespace std::chrono_literals;

// A user database in a map that gives the three answers a lookup can have: a UID, an empty
// optional for a name that does not exist, and an Error when the lookup itself fails. The decision
// table needs the last two apart: "gone" must end as "unknown account", "brokendb" as "account
// lookup failed".
class FakeAccounts final : public Accounts {
 public:
  Result<std::optional<int64_t>> GidOf(const std::string&) override {
    return std::optional<int64_t>();
  }
  Result<std::optional<int64_t>> UidOf(const std::string& name) override {
    if (name == "brokendb") return Error("getpwnam_r: input/output error");
    auto it = uids.find(name);
    if (it == uids.end()) return std::optional<int64_t>();
    return std::optional<int64_t>(it->second);
  }
  // With the boundary at 1000, www-data (33) counts as a system account, while webacct (1002) and
  // cpacct (1005) are normal ones.
  int64_t FirstNormalUid() override { return 1000; }
  std::map<std::string, int64_t> uids = {
      {"root", 0}, {"mailnull", 47}, {"www-data", 33}, {"webacct", 1002}, {"cpacct", 1005}};
};

// Names webacct both in U= and in the sender address. The tests put it beside different or empty
// columns to show that SubjectOf takes nothing from it.
const char kArrival[] =
    "2026-12-15 10:11:36 1xdPVQ-0000PB-02 <= webacct@host.example U=webacct P=local S=396 "
    "T=\"Hi\" for a@remote.example";

Finding LocalScript(const std::string& account = "webacct") {
  return Finding{.kind = FindingKind::kLocalScript,
                 .source = " Local Directory",
                 .sender = "webacct@host.example",
                 .cwd = "/home/webacct/public_html",
                 .transaction_log = kArrival,
                 .account = account};
}

TEST(ActionPolicyTest, SubjectComesFromTheTypedColumnsOnly) {
  Result<ActionSubject> script = SubjectOf(LocalScript());
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script.value().account, "webacct");
  // For a script the sender is identified by its directory, so two directories of one account are
  // two senders to the quiet period.
  EXPECT_EQ(script.value().who, "/home/webacct/public_html");

  Result<ActionSubject> relay = SubjectOf(Finding{.kind = FindingKind::kLocalRelay,
                                                  .sender = "shop@customer.example",
                                                  .transaction_log = kArrival,
                                                  .account = "webacct"});
  ASSERT_TRUE(relay.ok());
  EXPECT_EQ(relay.value().who, "shop@customer.example");
  EXPECT_EQ(relay.value().account, "webacct");

  // The login the rules counted (LoginName: without the AUTH= address a client chose),
  // not the hosting account that the account column names.
  Result<ActionSubject> auth =
      SubjectOf(Finding{.kind = FindingKind::kAuthenticated,
                        .authsender = "dovecot_login:user@customer.example:<forged@spam.example>",
                        .account = "custacct"});
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(auth.value().account, "user@customer.example");
  EXPECT_EQ(auth.value().who, "user@customer.example");

  // The UID column, not the source text.
  Result<ActionSubject> direct = SubjectOf(Finding{.kind = FindingKind::kDirectSmtp,
                                                   .source = "7",
                                                   .sender = "webacct",
                                                   .account = "webacct",
                                                   .uid = 1002});
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct.value().uid, 1002);
  EXPECT_EQ(direct.value().account, "webacct");
  EXPECT_EQ(direct.value().who, "webacct");
  Result<ActionSubject> unnamed =
      SubjectOf(Finding{.kind = FindingKind::kDirectSmtp, .source = "1003", .uid = 1003});
  ASSERT_TRUE(unnamed.ok());
  // With no name in the row, `who` becomes the UID as decimal text.
  EXPECT_EQ(unnamed.value().who, "1003");

  // Rows stored before the typed columns existed (and rows of other kinds) name no
  // account, whatever their texts hold: nothing is read back out of them.
  for (const Finding& f : {
           LocalScript(""),
           Finding{.kind = FindingKind::kDirectSmtp, .source = "1002", .sender = "webacct"},
           Finding{.kind = FindingKind::kAuthenticated, .account = "custacct"},
           Finding{.kind = FindingKind::kAccount, .sender = "custacct"},
           Finding{.kind = FindingKind::kForgedLogLines, .account = "webacct", .uid = 1002},
           Finding{.kind = FindingKind::kOther, .account = "webacct"},
       }) {
    Result<ActionSubject> none = SubjectOf(f);
    // Fatal on purpose: the next line reads the error, which only a failed result has.
    ASSERT_FALSE(none.ok()) << FindingKindName(f.kind) << " " << f.source;
    EXPECT_EQ(none.error().text(), "no account in the row");
  }
}

// Config with whitelists. EmailMap mixes local accounts with a mailbox login, since both are
// matched against it. The prefix /home/webacct/public_html/safe is there to show that a directory
// on that list does not spare its scripts.
Config WithActions(ActionsConfig actions) {
  Config c;
  c.actions = std::move(actions);
  c.EmailMap = {"root", "mailnull", "cpanel", "exim", "trusted@customer.example", "cpacct"};
  c.WhitelistCwdPrefixes = {"/usr/bin", "/home/webacct/public_html/safe"};
  return c;
}

// Needed for the root case: with root in EmailMap the answer would be "whitelisted", and the rule
// that spares root by its UID would go untested.
Config WithoutWhitelist(ActionsConfig actions) {
  Config c;
  c.actions = std::move(actions);
  return c;
}

TEST(ActionPolicyTest, DecisionsByClassAndAccount) {
  // Despite the name, only the two local classes are held here; authenticated logins and direct
  // connections get a command.
  const Config hold_all = WithActions({.localScript = ActionKind::kHold,
                                       .localRelay = ActionKind::kHold,
                                       .authenticated = ActionKind::kCommand,
                                       .directSmtp = ActionKind::kCommand});
  struct Case {
    const char* name;
    ActionSubject subject;
    Config config;
    // A default decision has neither action nor reason. That is the answer for a class set to
    // none, and it differs from a skip, which has a reason.
    ActionDecision decision;
  } cases[] = {
      {"class set to none",
       {.kind = FindingKind::kLocalScript, .who = "/home/webacct/x", .account = "webacct"},
       WithActions({.localRelay = ActionKind::kHold}),
       {}},
      {"local script held",
       {.kind = FindingKind::kLocalScript, .who = "/home/webacct/x", .account = "webacct"},
       hold_all,
       {.action = ActionKind::kHold}},
      {"whitelisted account",
       {.kind = FindingKind::kLocalScript, .who = "/home/cpacct/x", .account = "cpacct"},
       hold_all,
       {.skipped = "whitelisted"}},
      // A whitelisted directory exempts no customer: its script there is held.
      {"customer in a whitelisted directory",
       {.kind = FindingKind::kLocalScript,
        .who = "/home/webacct/public_html/safe/a",
        .account = "webacct"},
       hold_all,
       {.action = ActionKind::kHold}},
      {"root, even where not whitelisted",
       {.kind = FindingKind::kLocalRelay, .who = "x@y.example", .account = "root"},
       WithoutWhitelist({.localRelay = ActionKind::kHold}),
       {.skipped = "system account"}},
      {"system account below UID_MIN",
       {.kind = FindingKind::kLocalRelay, .who = "x@y.example", .account = "www-data"},
       hold_all,
       {.skipped = "system account"}},
      {"local account that does not exist",
       {.kind = FindingKind::kLocalScript, .who = "/home/gone", .account = "gone"},
       hold_all,
       {.skipped = "unknown account"}},
      {"user database failing",
       {.kind = FindingKind::kLocalScript, .who = "/home/b", .account = "brokendb"},
       hold_all,
       {.skipped = "account lookup failed"}},
      {"mailbox login is no local account",
       {.kind = FindingKind::kAuthenticated, .who = "u@c.example", .account = "u@c.example"},
       hold_all,
       {.action = ActionKind::kCommand}},
      {"whitelisted mailbox login",
       {.kind = FindingKind::kAuthenticated,
        .who = "trusted@customer.example",
        .account = "trusted@customer.example"},
       hold_all,
       {.skipped = "whitelisted"}},
      {"bare login naming a system account",
       {.kind = FindingKind::kAuthenticated, .who = "www-data", .account = "www-data"},
       hold_all,
       {.skipped = "system account"}},
      {"bare login naming no account",
       {.kind = FindingKind::kAuthenticated, .who = "virtual", .account = "virtual"},
       hold_all,
       {.action = ActionKind::kCommand}},
      {"direct connection of a normal account",
       {.kind = FindingKind::kDirectSmtp, .who = "webacct", .account = "webacct", .uid = 1002},
       hold_all,
       {.action = ActionKind::kCommand}},
      {"direct connection of a system account",
       {.kind = FindingKind::kDirectSmtp, .who = "www-data", .account = "www-data", .uid = 33},
       hold_all,
       {.skipped = "system account"}},
      {"hold on a direct connection",
       {.kind = FindingKind::kDirectSmtp, .who = "webacct", .account = "webacct", .uid = 1002},
       WithActions({.directSmtp = ActionKind::kHold}),
       {.skipped = "hold has no meaning for direct_smtp"}},
  };
  // Each case gets its own policy, so a sender acted on in one case cannot be in its quiet period
  // in another.
  for (const Case& c : cases) {
    testing::FakeClock clock;
    FakeAccounts accounts;
    ActionPolicy policy(clock, accounts);
    EXPECT_EQ(policy.Decide(c.subject, c.config), c.decision) << c.name;
  }
}

// The quiet period is kept per class and `who`, not per account: all three subjects below belong
// to webacct, yet each is held once at 0:00.
TEST(ActionPolicyTest, OncePerSenderPerQuietPeriod) {
  testing::FakeClock clock;
  FakeAccounts accounts;
  ActionPolicy policy(clock, accounts);
  Config config = WithActions({.localScript = ActionKind::kHold, .localRelay = ActionKind::kHold});
  config.alerts.quietMinutes = 15;
  const ActionSubject dir_a{
      .kind = FindingKind::kLocalScript, .who = "/home/webacct/a", .account = "webacct"};
  const ActionSubject dir_b{
      .kind = FindingKind::kLocalScript, .who = "/home/webacct/b", .account = "webacct"};
  // The same text under another class is another sender.
  const ActionSubject relay_a{
      .kind = FindingKind::kLocalRelay, .who = "/home/webacct/a", .account = "webacct"};
  const ActionDecision hold{.action = ActionKind::kHold};
  const ActionDecision quiet{.skipped = "quiet period"};

  EXPECT_EQ(policy.Decide(dir_a, config), hold);
  EXPECT_EQ(policy.Decide(dir_b, config), hold);
  EXPECT_EQ(policy.Decide(relay_a, config), hold);
  // At 14:59 the period begun at 0:00 still runs; at exactly 15:00 it is over. The refused call in
  // between did not prolong it.
  clock.Advance(15min - 1s);
  EXPECT_EQ(policy.Decide(dir_a, config), quiet);
  clock.Advance(1s);
  EXPECT_EQ(policy.Decide(dir_a, config), hold);  // a new period starts now
  // Now 29:00, which is 14 minutes into the period that began at 15:00.
  clock.Advance(14min);
  EXPECT_EQ(policy.Decide(dir_a, config), quiet);
  // An excluded sender starts no period: once whitelisted and back, it is acted on.
  Config whitelisted = config;
  whitelisted.EmailMap.insert("webacct");
  clock.Advance(1min);
  // At 30:00 dir_b's first period, 0:00 to 15:00, is long over. Only a period started by this skip
  // could block the hold on the next line.
  EXPECT_EQ(policy.Decide(dir_b, whitelisted), (ActionDecision{.skipped = "whitelisted"}));
  EXPECT_EQ(policy.Decide(dir_b, config), hold);

  // A shorter period from the configuration.
  config.alerts.quietMinutes = 1;
  // dir_b was last held at 30:00 and it is now 31:00. Fifteen minutes would still be running, so
  // the length must come from the configuration passed to this call, not from the one in force
  // when the period began.
  clock.Advance(1min);
  EXPECT_EQ(policy.Decide(dir_b, config), hold);
}

TEST(ActionPolicyTest, RemembersABoundedNumberOfSenders) {
  testing::FakeClock clock;
  FakeAccounts accounts;
  ActionPolicy policy(clock, accounts);
  const Config config = WithActions({.localScript = ActionKind::kHold});
  // Every directory is a new sender, so each must be held even when the memory is full. Three
  // times the limit forces old entries out many times over.
  for (size_t i = 0; i < ActionPolicy::kMaxRemembered * 3; ++i) {
    // Gives each sender a time of its own, so that there is a clear order from oldest to newest.
    clock.Advance(1ms);
    ActionSubject s{.kind = FindingKind::kLocalScript,
                    .who = "/home/webacct/" + std::to_string(i),
                    .account = "webacct"};
    ASSERT_EQ(policy.Decide(s, config).action, ActionKind::kHold);
    ASSERT_LE(policy.Remembered(), ActionPolicy::kMaxRemembered);
  }
  // The newest are still remembered.
  ActionSubject last{.kind = FindingKind::kLocalScript,
                     .who = "/home/webacct/" + std::to_string(ActionPolicy::kMaxRemembered * 3 - 1),
                     .account = "webacct"};
  EXPECT_EQ(policy.Decide(last, config).skipped, "quiet period");
}

// The key must be the whole word, so SYS_UID_MIN does not match, and it takes exactly one
// non-negative number: "500 600" and "10x" give nothing. A comment after the value is allowed, and
// of several valid lines the last counts, so the second text gives 700, not 500 or the
// commented-out 2000.
TEST(ActionPolicyTest, UidMinFromLoginDefs) {
  struct Case {
    const char* text;
    std::optional<int64_t> uid;
  } cases[] = {
      {"MAIL_DIR /var/mail\nUID_MIN\t\t\t 1000\nUID_MAX 60000\n", 1000},
      {"UID_MIN 500\n#UID_MIN 2000\nUID_MIN 700 # later one wins\n", 700},
      {"SYS_UID_MIN 100\n", std::nullopt},
      {"UID_MIN\n", std::nullopt},
      {"UID_MIN 10x\n", std::nullopt},
      {"UID_MIN -5\n", std::nullopt},
      {"UID_MIN 500 600\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUidMin(c.text), c.uid) << c.text;
}

}  // namespace
}  // namespace mw
