#include "analyzer/account_counters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/domain_owners.h"
#include "analyzer/sender_rules.h"
#include "config/load_config.h"
#include "support/capture_log.h"
#include "support/fake_clock.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

using std::chrono::seconds;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The log's messages without their line feeds.
std::vector<std::string> Lines(const testing::CapturedLog& log) {
  std::vector<std::string> out;
  for (std::string m : log.Messages()) {
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(std::move(m));
  }
  return out;
}

// Each panel's map and the plain form read the same way; what is none of them is
// counted, and a domain given to two accounts belongs to neither.
TEST(DomainOwnersTest, PanelAndPlainFormats) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> owners;  // domain -> account ("" none)
    size_t malformed;
    size_t firstMalformed;
  } cases[] = {
      {"cPanel /etc/userdomains",
       "shop.example: custa\nblog.shop.example: custa\nOther.Example: custb\n*: nobody\n",
       {{"shop.example", "custa"},
        {"BLOG.shop.example", "custa"},
        {"other.example", "custb"},
        {"*", ""},
        {"example", ""}},
       0,
       0},
      {"DirectAdmin /etc/virtual/domainowners",
       "da.example: admin1\r\nda2.example:admin2\r\n",
       {{"da.example", "admin1"}, {"da2.example", "admin2"}},
       0,
       0},
      {"plain map with comments",
       "# customers\n\nplain.example  custc\n\tspaced.example custd  \n",
       {{"plain.example", "custc"}, {"spaced.example", "custd"}},
       0,
       0},
      {"malformed lines skipped",
       "good.example: custa\nno-separator\nbad domain.example: custa\nx.example: two words\n"
       "y.example: \nz.example: cust\x01"
       "a\n" +
           std::string(2000, 'a') + ".example: custa\n",
       {{"good.example", "custa"}, {"x.example", ""}, {"y.example", ""}},
       6,
       2},
      {"a domain named for two accounts",
       "twice.example: custa\nTWICE.example: custb\nonce.example: custa\ntwice.example: custa\n",
       {{"twice.example", ""}, {"once.example", "custa"}},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DomainOwnerMap map = ParseDomainOwners(c.text);
    for (const auto& [domain, account] : c.owners)
      EXPECT_EQ(map.OwnerOf(domain), account) << domain;
    EXPECT_EQ(map.malformed, c.malformed);
    EXPECT_EQ(map.firstMalformedLine, c.firstMalformed);
  }
  EXPECT_EQ(ParseDomainOwners("a.example: x\na.example: y\n").conflicts, 1u);
  EXPECT_TRUE(ParseDomainOwners("shop.example: custa\n").accounts.contains("custa"));
}

class DomainOwnerSourceTest : public ::testing::Test {
 protected:
  std::vector<std::string> Accounts() const {
    std::vector<std::string> out;
    for (const std::string& m : Lines(log))
      if (m.starts_with("[Accounts]")) out.push_back(m);
    return out;
  }
  testing::TempDir dir{"mw-accounts"};
  testing::CapturedLog log;
  DomainOwnerSource source{RealFileSystem(), log.clock, log.logger};
};

// A configured map that is missing, a directory, too large or all malformed leaves no
// map in use and says why once; a good file then takes over at the next check.
TEST_F(DomainOwnerSourceTest, BadFilesNeverStopTheRulesAndSayWhyOnce) {
  const std::string path = dir / "owners";
  source.Refresh(path);
  EXPECT_EQ(source.Current(), nullptr);
  EXPECT_NE(source.Problem().find("no such file or directory"), std::string::npos)
      << source.Problem();
  source.Refresh(path);
  log.clock.Advance(DomainOwnerSource::kRecheck);
  source.Refresh(path);
  ASSERT_EQ(Accounts().size(), 1u);
  EXPECT_EQ(Accounts()[0], "[Accounts] Domain owner map " + path + ": " + source.Problem() +
                               "; logins without a mapped domain count without an account");

  const struct {
    const char* name;
    std::function<void()> make;
    std::string problem;  // a part of it
  } bad[] = {
      {"directory", [&] { ::mkdir(path.c_str(), 0755); }, "not a regular file (directory)"},
      {"too large",
       [&] {
         ::rmdir(path.c_str());
         WriteFile(path, "");
         ASSERT_EQ(::truncate(path.c_str(), kMaxDomainMapBytes + 1), 0);
       },
       "16777217 bytes, more than the 16777216 read"},
      {"all malformed", [&] { WriteFile(path, "junk\n\x80\xff\n"); },
       "no usable line (2 malformed, the first is line 1)"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    b.make();
    log.clock.Advance(DomainOwnerSource::kRecheck);
    source.Refresh(path);
    EXPECT_EQ(source.Current(), nullptr);
    EXPECT_NE(source.Problem().find(b.problem), std::string::npos) << source.Problem();
  }
  EXPECT_EQ(Accounts().size(), 4u);

  WriteFile(path, "shop.example: custa\nbroken-line\n");
  log.clock.Advance(DomainOwnerSource::kRecheck);
  source.Refresh(path);
  ASSERT_NE(source.Current(), nullptr);
  EXPECT_EQ(source.Current()->OwnerOf("shop.example"), "custa");
  EXPECT_EQ(source.Problem(), "1 malformed lines skipped (the first is line 2)");
  const std::vector<std::string> records = Accounts();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[4], "[Accounts] Domain owner map " + path + ": 1 domains of 1 accounts");
}

// A replaced or rewritten map is read at the first check after the change, and no
// earlier: one stat per check, no reading in between.
TEST_F(DomainOwnerSourceTest, ReadAgainAtTheCheckAfterAChange) {
  const std::string path = dir / "owners";
  WriteFile(path, "shop.example: custa\n");
  source.Refresh(path);
  ASSERT_NE(source.Current(), nullptr);
  WriteFile(dir / "new", "shop.example: custb\n");
  ASSERT_EQ(std::rename((dir / "new").c_str(), path.c_str()), 0);
  log.clock.Advance(DomainOwnerSource::kRecheck - seconds(1));
  source.Refresh(path);
  EXPECT_EQ(source.Current()->OwnerOf("shop.example"), "custa");
  log.clock.Advance(seconds(1));
  source.Refresh(path);
  EXPECT_EQ(source.Current()->OwnerOf("shop.example"), "custb");

  // Another configured file is read at once; none configured and no panel map: no map,
  // and nothing wrong.
  WriteFile(dir / "other", "shop.example: custc\n");
  source.Refresh(dir / "other");
  EXPECT_EQ(source.Current()->OwnerOf("shop.example"), "custc");
  if (::access("/etc/userdomains", F_OK) != 0 && ::access("/etc/virtual/domainowners", F_OK) != 0) {
    source.Refresh("");
    EXPECT_EQ(source.Current(), nullptr);
    EXPECT_EQ(source.Problem(), "");
  }
}

TEST(AccountMixTest, TopNamesInTheWindowAndOthersPastTheCap) {
  testing::FakeClock clock;
  AccountMix mix;
  const MonoTime start = clock.Now();
  mix.Add(start, "/home/a/old", "old@a.example", "");
  for (size_t i = 0; i < AccountMix::kMaxNames + 2; ++i) {
    const MonoTime t = start + seconds(10 + i);
    mix.Add(t, "/home/a/d" + std::to_string(i % 3), "s" + std::to_string(i) + "@a.example",
            i % 2 == 0 ? "box@a.example" : "");
  }
  const AccountMix::Tops tops = mix.Top(start, 2);
  EXPECT_EQ(tops[AccountMix::kDirectories],
            (std::vector<AccountMix::Entry>{{"/home/a/d0", 12}, {"/home/a/d1", 11}}));
  // 32 names in all: "old" (outside the window) holds one place, so the last three
  // senders count as others.
  ASSERT_EQ(tops[AccountMix::kSenders].size(), 3u);
  EXPECT_EQ(tops[AccountMix::kSenders].back(), (AccountMix::Entry{"others", 3}));
  EXPECT_EQ(tops[AccountMix::kLogins], (std::vector<AccountMix::Entry>{{"box@a.example", 17}}));
  // Once the old arrival ages out its place is free again.
  EXPECT_FALSE(mix.Prune(start));
  mix.Add(start + seconds(100), "", "new@a.example", "");
  const auto senders = mix.Top(start + seconds(99), 40)[AccountMix::kSenders];
  ASSERT_EQ(senders.size(), 1u);
  EXPECT_EQ(senders[0].name, "new@a.example");
  EXPECT_TRUE(mix.Prune(start + seconds(100)));
}

class AccountRulesTest : public ::testing::Test {
 protected:
  AccountRulesTest() : config(DecodeConfig("{}").value()) {
    WriteFile(dir / "owners", "custa.example: custa\ncustb.example: custb\n");
    config.accountMap = dir / "owners";
  }
  SenderRules& Rules() {
    if (!rules_) {
      rules_ = std::make_unique<SenderRules>(config, log.clock, log.logger, sink);
      rules_->SetDomainOwners(&source);
    }
    return *rules_;
  }
  static EmailTransaction Arrival(std::string id, std::string user, std::string sender) {
    EmailTransaction r;
    r.MessageID = std::move(id);
    r.Timestamp = "2026-12-15 03:21:00";
    r.Sender = std::move(sender);
    r.Protocol = "local";
    r.User = std::move(user);
    r.LogLines = "line " + r.MessageID;
    return r;
  }
  std::vector<Finding> AccountFindings() const {
    std::vector<Finding> out;
    for (const Finding& f : sink.findings())
      if (f.kind == FindingKind::kAccount) out.push_back(f);
    return out;
  }

  testing::TempDir dir{"mw-account-rules"};
  testing::CapturedLog log;
  Config config;
  testing::RecordingSink sink;
  DomainOwnerSource source{RealFileSystem(), log.clock, log.logger};

 private:
  std::unique_ptr<SenderRules> rules_;
};

// Whose account an arrival counts for: what Exim or the file system says for a local
// submission, the map for a login; never the envelope sender a customer writes.
TEST_F(AccountRulesTest, TheAccountOfEachClass) {
  EmailTransaction script = Arrival("m1", "nobody", "x@custb.example");
  script.CWD = "/home/custa/public_html";
  script.CWDOwner = "custa";
  script.CWDOwnerUid = 1001;
  EmailTransaction replayed = script;  // a replay looks up no owner
  replayed.CWDOwner.clear();
  EmailTransaction roots = script;  // a site the administrator made for a shared user
  roots.CWDOwner = "root";
  roots.CWDOwnerUid = 0;
  EmailTransaction intruder = script;  // custb's own script in a directory of custa's
  intruder.User = "custb";
  EmailTransaction own = script;
  own.User = "custa";
  EmailTransaction relay = Arrival("m2", "custa", "ceo@custb.example");
  auto auth = [&](std::string login) {
    EmailTransaction r = Arrival("m3", "", "anyone@custa.example");
    r.Protocol = "esmtpsa";
    r.AuthUser = std::move(login);
    return r;
  };
  const struct {
    FindingKind kind;
    EmailTransaction record;
    std::string account;
  } cases[] = {
      {FindingKind::kLocalScript, script, "custa"},
      {FindingKind::kLocalScript, replayed, "nobody"},
      {FindingKind::kLocalScript, roots, "nobody"},
      {FindingKind::kLocalScript, intruder, "custb"},
      {FindingKind::kLocalScript, own, "custa"},
      {FindingKind::kLocalRelay, relay, "custa"},
      {FindingKind::kAuthenticated, auth("dovecot_login:box@CustB.example"), "custb"},
      {FindingKind::kAuthenticated, auth("dovecot_plain:box@custb.example:<x@custa.example>"),
       "custb"},
      {FindingKind::kAuthenticated, auth("dovecot_login:box@elsewhere.example"), ""},
      {FindingKind::kAuthenticated, auth("dovecot_login:custa"), "custa"},
      {FindingKind::kAuthenticated, auth("dovecot_login:nobody"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.AuthUser + c.record.CWDOwner);
    EXPECT_EQ(Rules().AccountOf(c.kind, c.record, config), c.account);
  }

  // The findings carry it in the account column, and a script's owner's UID.
  config.minuteThreshold = 1;
  Rules().CheckThresholds(script);
  EmailTransaction login = auth("dovecot_login:box@custb.example");
  Rules().CheckThresholds(login);
  const std::vector<Finding> found = sink.findings();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].account, "custa");
  EXPECT_EQ(found[0].uid, 1001);
  EXPECT_EQ(found[1].account, "custb");
  EXPECT_EQ(found[1].uid, std::nullopt);
}

// Six messages a minute from six new directories: no directory reaches its threshold,
// the account does, and its finding names the directories.
TEST_F(AccountRulesTest, SpreadingOverNewDirectoriesCountsForTheAccount) {
  config.accountMinuteThreshold = 6;
  for (int i = 1; i <= 7; ++i) {
    EmailTransaction r = Arrival("m" + std::to_string(i), "custa", "custa@custa.example");
    r.CWD = "/home/custa/d" + std::to_string(i);
    r.CWDOwner = "custa";
    r.CWDOwnerUid = 1001;
    Rules().CheckThresholds(r);
    log.clock.Advance(seconds(5));
  }
  ASSERT_EQ(sink.size(), 1u);
  const std::vector<Finding> found = AccountFindings();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0],
            (Finding{.kind = FindingKind::kAccount,
                     .time = "2026-12-15 03:21:00",
                     .reference_id = "m6",
                     .source = "Account",
                     .sender = "custa",
                     .cwd = "/home/custa/d1 (1), /home/custa/d2 (1), /home/custa/d3 (1), "
                            "/home/custa/d4 (1), /home/custa/d5 (1)",
                     .timeinterval = "6/m",
                     .remarks = "Account total 6 in 1 minute; senders: custa@custa.example (6)",
                     .transaction_log = "line m6",
                     .account = "custa",
                     .uid = 1001,
                     .messages = {"m1", "m2", "m3", "m4", "m5", "m6"}}));
  const std::vector<std::string> messages = Lines(log);
  EXPECT_EQ(messages.back(),
            "High Account Rate per Minute custa 6 (directories: /home/custa/d1 (1), "
            "/home/custa/d2 (1), /home/custa/d3 (1), /home/custa/d4 (1), /home/custa/d5 (1); "
            "senders: custa@custa.example (6); logins: none)");
  EXPECT_EQ(Rules().CountedAfter(FindingKind::kAccount, "custa", "m6"),
            (std::vector<std::string>{"m7"}));
}

// A script that changes its envelope sender on every message is never one relay; its
// U= account counts them all, and a forged sender domain of another customer does not
// move them there.
TEST_F(AccountRulesTest, RotatingEnvelopeSendersCountForTheSubmittingAccount) {
  config.accountHourlyThreshold = 20;
  for (int i = 1; i <= 25; ++i) {
    EmailTransaction r =
        Arrival("m" + std::to_string(i), "custa", "n" + std::to_string(i) + "@custb.example");
    Rules().CheckThresholds(r);
    log.clock.Advance(seconds(30));
  }
  const std::vector<Finding> found = AccountFindings();
  ASSERT_EQ(sink.size(), 1u);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].account, "custa");
  EXPECT_EQ(found[0].timeinterval, "20/h");
  EXPECT_EQ(found[0].reference_id, "m20");
  EXPECT_EQ(found[0].cwd, "");
  EXPECT_EQ(found[0].remarks,
            "Account total 20 in 1 hour; senders: n10@custb.example (1), n11@custb.example (1), "
            "n12@custb.example (1), n13@custb.example (1), n14@custb.example (1)");
  EXPECT_EQ(found[0].messages.size(), 20u);
}

// Off by default: no account is counted. Whitelisted accounts and root never are; the
// table holds at most max_tracked_accounts and says so once when full.
TEST_F(AccountRulesTest, OffByDefaultWhitelistedNeverAndTheTableIsCapped) {
  for (int i = 0; i < 60; ++i) {
    EmailTransaction r = Arrival("m" + std::to_string(i), "custa", "x" + std::to_string(i) + "@a");
    Rules().CheckThresholds(r);
  }
  EXPECT_EQ(Rules().AccountCount(), 0u);
  EXPECT_TRUE(AccountFindings().empty());

  config.accountHourlyThreshold = 100;
  config.maxTrackedAccounts = 2;
  config.EmailMap.insert("trusted");
  SenderRules capped(config, log.clock, log.logger, sink);
  for (const char* user : {"trusted", "custa", "custb", "custc", "custc"}) {
    EmailTransaction r = Arrival("id", user, std::string("s@") + user);
    capped.CheckThresholds(r);
  }
  EXPECT_EQ(capped.AccountCount(), 2u);
  size_t full = 0;
  for (const std::string& m : Lines(log))
    if (m ==
        "[Accounts] Account table full (2 accounts): the accounts counted longest ago are "
        "dropped to make room")
      ++full;
  EXPECT_EQ(full, 1u);
  EXPECT_TRUE(capped.CountedAfter(FindingKind::kAccount, "custa", "id").empty());
  log.clock.Advance(std::chrono::hours(1) + seconds(1));
  capped.CleanupSenderStore();
  EXPECT_EQ(capped.AccountCount(), 0u);
}

}  // namespace
}  // namespace mw
