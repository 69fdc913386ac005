#include "analyzer/sender_rules.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/load_config.h"
#include "support/capture_log.h"
#include "support/recording_sink.h"

namespace mw {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A stored finding as "source|interval|remarks|sender|reference_id".
std::string Saved(const Finding& f) {
  return f.source + "|" + f.timeinterval + "|" + f.remarks + "|" + f.sender + "|" + f.reference_id;
}

// What one arrival produced: its log messages, then its SaveDB calls.
struct Outcome {
  std::vector<std::string> logs;
  std::vector<std::string> saves;
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{logs:";
  for (const auto& l : o.logs) os << " [" << l << "]";
  os << " saves:";
  for (const auto& s : o.saves) os << " [" << s << "]";
  return os << "}";
}

class SenderRulesTest : public ::testing::Test {
 protected:
  SenderRulesTest() : config(DecodeConfig("{}").value()) {}

  SenderRules& Rules() {
    if (!rules_) rules_ = std::make_unique<SenderRules>(config, log.clock, log.logger, sink);
    return *rules_;
  }

  // Sends `n` arrivals made from `tmpl` (message IDs m1, m2, ...), `gap` apart, each a
  // fresh record. Returns the outcome of every arrival that logged or stored anything,
  // keyed by its number (1-based).
  std::map<int, Outcome> Run(const EmailTransaction& tmpl, int n, nanoseconds gap) {
    std::map<int, Outcome> out;
    for (int i = 1; i <= n; ++i) {
      if (i > 1) log.clock.Advance(gap);
      const size_t logs_before = log.Messages().size();
      const size_t saves_before = sink.size();
      EmailTransaction r = tmpl;
      r.MessageID = "m" + std::to_string(i);
      Rules().CheckThresholds(r);
      Outcome o;
      const auto logs = log.Messages();
      const auto saves = sink.findings();
      o.logs.assign(logs.begin() + static_cast<ptrdiff_t>(logs_before), logs.end());
      for (size_t k = saves_before; k < saves.size(); ++k) o.saves.push_back(Saved(saves[k]));
      if (!o.logs.empty() || !o.saves.empty()) out[i] = o;
    }
    return out;
  }

  static EmailTransaction Relay(std::string sender, std::string subject) {
    EmailTransaction r;
    r.Sender = std::move(sender);
    r.Protocol = "local";
    r.User = "acct";
    r.EmailSubject = std::move(subject);
    return r;
  }
  static EmailTransaction Auth(std::string auth, std::string ip, std::string subject) {
    EmailTransaction r;
    r.Sender = "user1@example.com";
    r.Protocol = "esmtpsa";
    r.AuthUser = std::move(auth);
    r.IP = std::move(ip);
    r.EmailSubject = std::move(subject);
    return r;
  }
  static EmailTransaction Script(std::string cwd, std::string subject) {
    EmailTransaction r = Relay("acct@server.example.com", std::move(subject));
    r.CWD = std::move(cwd);
    return r;
  }

  int64_t HourlyCount(FindingKind kind, const std::string& key) {
    return Rules().GetOrCreateSenderStats(kind, key)->SentWindowHourly.Count();
  }
  // The key of a local script: its directory and its submitter.
  static std::string ScriptKey(const std::string& dir, const std::string& user = "acct") {
    std::string key;
    LocalScriptKey(dir, user, &key);
    return key;
  }

  testing::CapturedLog log;
  Config config;
  testing::RecordingSink sink;

 private:
  std::unique_ptr<SenderRules> rules_;
};

const std::string kPrizeRemark = "SujectSpam-Lottery/Scam :  T=>Claim your prize now";

TEST_F(SenderRulesTest, LocalRelayWithSpamSubject) {
  EXPECT_EQ(Run(Relay("bob@server.example.com", "Claim your prize now"), 51, seconds(1)),
            (std::map<int, Outcome>{
                {5,
                 {{"High Sent Rate per minute:subject spam bob@server.example.com 5\n"},
                  {"Local relay|5/m|" + kPrizeRemark + "|bob@server.example.com|m5"}}},
                {10,
                 {{"High Sent Rate per Minute bob@server.example.com 10\n"},
                  {"Local relay|10/m||bob@server.example.com|m10"}}},
                {25,
                 {{"High Sent Rate per Hour:subject spam bob@server.example.com 25\n"},
                  {"Local relay|25/h|" + kPrizeRemark + "|bob@server.example.com|m25"}}},
                {50,
                 {{"High Sent Rate per Hour bob@server.example.com 50\n"},
                  {"Local relay|50/h||bob@server.example.com|m50"}}},
            }));
}

TEST_F(SenderRulesTest, LookAlikeSubjectIsFoundAndStoredAsEximWroteIt) {
  // Cyrillic Es, er and ie as Exim logs them: classified decoded and folded, stored
  // (remarks) and logged with the log's own bytes.
  const std::string logged = R"(\320\241laim your \321\200riz\320\265)";
  EXPECT_EQ(Run(Relay("bob@x", logged), 5, seconds(1)),
            (std::map<int, Outcome>{
                {5,
                 {{"High Sent Rate per minute:subject spam bob@x 5\n"},
                  {"Local relay|5/m|SujectSpam-Lottery/Scam :  T=>" + logged + "|bob@x|m5"}}},
            }));
}

TEST_F(SenderRulesTest, LocalRelayWithPlainSubject) {
  EXPECT_EQ(Run(Relay("bob@server.example.com", "Invoice 42"), 60, seconds(1)),
            (std::map<int, Outcome>{
                {10,
                 {{"High Sent Rate per Minute bob@server.example.com 10\n"},
                  {"Local relay|10/m||bob@server.example.com|m10"}}},
                {50,
                 {{"High Sent Rate per Hour bob@server.example.com 50\n"},
                  {"Local relay|50/h||bob@server.example.com|m50"}}},
            }));
}

TEST_F(SenderRulesTest, OneArrivalCanStoreSeveralRowsAndLaterRowsCarryTheRemark) {
  config.hourlyThreshold = 10;  // H/2 = 5 = M/2
  EXPECT_EQ(Run(Relay("bob@x", "Claim your prize now"), 10, seconds(1)),
            (std::map<int, Outcome>{
                {5,
                 {{"High Sent Rate per Hour:subject spam bob@x 5\n",
                   "High Sent Rate per minute:subject spam bob@x 5\n"},
                  {"Local relay|5/h|" + kPrizeRemark + "|bob@x|m5",
                   "Local relay|5/m|" + kPrizeRemark + "|bob@x|m5"}}},
                {10,
                 {{"High Sent Rate per Hour bob@x 10\n", "High Sent Rate per Minute bob@x 10\n"},
                  {"Local relay|10/h||bob@x|m10", "Local relay|10/m||bob@x|m10"}}},
            }));
}

TEST_F(SenderRulesTest, LocalScriptHasFullThresholdsOnly) {
  const std::string dir = "/home/acct/public_html";
  EXPECT_EQ(Run(Script(dir, "Claim your prize now"), 55, seconds(1)),
            (std::map<int, Outcome>{
                {10,
                 {{"High Sent Rate per Minute /home/acct/public_html 10\n"},
                  {" Local Directory|10/m||acct@server.example.com|m10"}}},
                {50,
                 {{"High Sent Rate per Hour /home/acct/public_html 50\n"},
                  {" Local Directory|50/h||acct@server.example.com|m50"}}},
            }));
  EXPECT_EQ(HourlyCount(FindingKind::kLocalScript, ScriptKey(dir)), 55);
}

TEST_F(SenderRulesTest, LocalScriptIgnoresAddressAndCron) {
  EmailTransaction r = Script("/home/acct/www", "Cron <acct@host> php run.php");
  r.IP = "127.0.0.1";
  EXPECT_EQ(Run(r, 10, seconds(1)),
            (std::map<int, Outcome>{{10,
                                     {{"High Sent Rate per Minute /home/acct/www 10\n"},
                                      {" Local Directory|10/m||acct@server.example.com|m10"}}}}));
}

TEST_F(SenderRulesTest, LocalRelayCronSubject) {
  config.minuteThreshold = 25;
  // "Cron" at the half threshold (12 within the minute) stops the whole check; at 25
  // the hourly half stops it before the minute branch could log.
  EXPECT_EQ(Run(Relay("bob@x", "Cron <bob@x> Claim your prize"), 25, seconds(1)),
            (std::map<int, Outcome>{}));
  EXPECT_EQ(HourlyCount(FindingKind::kLocalRelay, "bob@x"), 25);  // counted all the same

  // Lower-case "cron" is no Cron subject.
  EXPECT_EQ(
      Run(Relay("amy@x", "cron: claim your prize"), 25, seconds(1)),
      (std::map<int, Outcome>{
          {12,
           {{"High Sent Rate per minute:subject spam amy@x 12\n"},
            {"Local relay|12/m|SujectSpam-Lottery/Scam :  T=>cron: claim your prize|amy@x|m12"}}},
          {25,
           {{"High Sent Rate per Hour:subject spam amy@x 25\n",
             "High Sent Rate per Minute amy@x 25\n"},
            {"Local relay|25/h|SujectSpam-Lottery/Scam :  T=>cron: claim your prize|amy@x|m25",
             "Local relay|25/m|SujectSpam-Lottery/Scam :  T=>cron: claim your prize|amy@x|m25"}}},
      }));
}

TEST_F(SenderRulesTest, LocalRelayCronAtMinuteThresholdLogsButStoresNothing) {
  // Cron is tested after the log line at M, before it at H.
  config.hourlyThreshold = 10;
  config.minuteThreshold = 10;
  EXPECT_EQ(Run(Relay("bob@x", "Cron daily"), 10, seconds(1)),
            (std::map<int, Outcome>{}));  // h == H comes first and stops silently
  config.hourlyThreshold = 1000;
  EXPECT_EQ(Run(Relay("eve@x", "Cron daily"), 10, seconds(1)),
            (std::map<int, Outcome>{{10, {{"High Sent Rate per Minute eve@x 10\n"}, {}}}}));
}

TEST_F(SenderRulesTest, LocalRelayFromLocalOrWhitelistedAddressIsCountedButSilent) {
  config.IPMap.insert("198.51.100.9");
  for (const char* ip : {"127.0.0.1", "::1", "::ffff:127.0.0.2", "198.51.100.9"}) {
    EmailTransaction r = Relay(std::string("bob-") + ip, "Claim your prize now");
    r.IP = ip;
    EXPECT_EQ(Run(r, 50, seconds(1)), (std::map<int, Outcome>{})) << ip;
    EXPECT_EQ(HourlyCount(FindingKind::kLocalRelay, std::string("bob-") + ip), 50) << ip;
  }
}

TEST_F(SenderRulesTest, AuthenticatedUser) {
  const std::string remark = "SujectSpam-Crypto Spam :  T=>Bitcoin offer";
  EXPECT_EQ(
      Run(Auth("dovecot_login:user1@example.com", "192.0.2.10", "Bitcoin offer"), 51, seconds(1)),
      (std::map<int, Outcome>{
          {5,
           {{"High Sent Rate per minute:subject spam user1@example.com 5\n"},
            {"Authenticated User|5/m|" + remark + "|user1@example.com|m5"}}},
          {10,
           {{"High Sent Rate per minute user1@example.com 10\n"},
            {"Authenticated User|10/m||user1@example.com|m10"}}},
          {25,
           {{"High Sent Rate per Hour:subject spam user1@example.com 25\n"},
            {"Authenticated User|25/h|" + remark + "|user1@example.com|m25"}}},
          {50,
           {{"High Sent Rate per Hour user1@example.com 50\n"},
            {"Authenticated User|50/h||user1@example.com|m50"}}},
      }));
  // The table key is the login, the logged name the envelope sender.
  EXPECT_EQ(HourlyCount(FindingKind::kAuthenticated, "user1@example.com"), 51);
}

TEST_F(SenderRulesTest, AuthenticatedFromLocalWhitelistedOrCronLogsFullThresholdsOnly) {
  config.IPMap.insert("198.51.100.9");
  struct Case {
    std::string ip, subject;
  };
  for (const Case& c : std::vector<Case>{{"::1", "Claim your prize now"},
                                         {"127.0.0.1", "Claim your prize now"},
                                         {"198.51.100.9", "Claim your prize now"},
                                         {"192.0.2.10", "Cron <u@x> Claim your prize"}}) {
    const std::string auth = "plain:" + c.ip;
    EXPECT_EQ(Run(Auth(auth, c.ip, c.subject), 50, seconds(1)),
              (std::map<int, Outcome>{
                  {10, {{"High Sent Rate per minute user1@example.com 10\n"}, {}}},
                  {50, {{"High Sent Rate per Hour user1@example.com 50\n"}, {}}},
              }))
        << c.ip << " " << c.subject;
  }
}

TEST_F(SenderRulesTest, AuthenticatedHourThresholdStopsBeforeTheMinuteBranches) {
  // At h == H a local address stops the check after the log line, so the minute
  // branch of the same arrival is skipped.
  config.hourlyThreshold = 10;
  EXPECT_EQ(
      Run(Auth("plain:u", "::1", "hello"), 10, seconds(1)),
      (std::map<int, Outcome>{{10, {{"High Sent Rate per Hour user1@example.com 10\n"}, {}}}}));
}

TEST_F(SenderRulesTest, ArrivalsThatAreNeverCounted) {
  config.EmailMap.insert("listed@example.com");
  config.WhitelistCwdPrefixes.push_back("/home/trusted");
  struct Case {
    std::string what;
    EmailTransaction r;
  };
  EmailTransaction service = Auth("__cpanel__service__auth__icontact__x", "", "");
  EmailTransaction login_listed = Auth("login:listed@example.com", "", "");
  EmailTransaction auth_listed = Auth("listed@example.com", "", "");
  EmailTransaction user_listed = Script("/home/a", "");
  user_listed.User = "cpanel";
  EmailTransaction relay_user_listed = Relay("a@b", "");
  relay_user_listed.User = "listed@example.com";
  EmailTransaction upper_local = Relay("a@b", "");
  upper_local.Protocol = "LOCAL";
  EmailTransaction esmtp = Relay("a@b", "");
  esmtp.Protocol = "esmtp";
  const auto ByExim = [](EmailTransaction r) {
    r.User = "Debian-exim";
    return r;
  };
  const std::vector<Case> cases = {
      {"service auth", service},
      {"login: + listed name", login_listed},
      {"listed AuthUser", auth_listed},
      {"listed User, script", user_listed},
      {"listed User, relay", relay_user_listed},
      // A system directory exempts Exim's own account (and the whitelisted users above).
      {"cwd /", ByExim(Script("/", ""))},
      {"built-in prefix", ByExim(Script("/usr/local/cpanel/whostmgr", ""))},
      {"prefix without separator", ByExim(Script("/rootdir", ""))},
      {"configured prefix", ByExim(Script("/home/trusted2/x", ""))},
      {"bounce", Relay("<>", "")},
      {"root@", Relay("root@server.example.com", "")},
      {"LOCAL", upper_local},
      {"esmtp, no auth", esmtp},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.r, 60, seconds(1)), (std::map<int, Outcome>{})) << c.what;
    EXPECT_EQ(Rules().SenderCount(), 0u) << c.what;
  }
}

// A system directory or a whitelisted prefix is an exemption for the system's own
// accounts: a customer's script standing in one counts for the customer, under the
// directory and its own account, and its finding names the customer.
TEST_F(SenderRulesTest, SystemDirectoriesExemptOnlySystemAccounts) {
  config.WhitelistCwdPrefixes.push_back("/home/trusted");
  config.EmailMap.insert("listed");
  for (const char* dir : {"/", "/usr/bin", "/etc/cron.d", "/var/spool/exim4", "/home/trusted/x"}) {
    SCOPED_TRACE(dir);
    for (const char* system : {"root", "Debian-exim", "exim", "mailnull", "listed"}) {
      EmailTransaction r = Script(dir, "");
      r.User = system;
      EXPECT_TRUE(Run(r, 12, seconds(1)).empty()) << system;
    }
    EXPECT_EQ(Rules().SenderCount(), 0u);
    const size_t before = sink.size();
    EmailTransaction customer = Script(dir, "");
    customer.User = "custb";
    customer.CWDOwner = "root";
    customer.CWDOwnerUid = 0;
    EXPECT_EQ(Run(customer, 10, seconds(1)),
              (std::map<int, Outcome>{{10,
                                       {{fmt::format("High Sent Rate per Minute {} 10\n", dir)},
                                        {" Local Directory|10/m||acct@server.example.com|m10"}}}}));
    ASSERT_EQ(sink.size(), before + 1);
    EXPECT_EQ(sink.findings()[before].account, "custb");
    EXPECT_EQ(sink.findings()[before].uid, std::nullopt);
    EXPECT_EQ(HourlyCount(FindingKind::kLocalScript, ScriptKey(dir, "custb")), 10);
    log.clock.Advance(std::chrono::hours(2));
    Rules().CleanupSenderStore();
  }
}

TEST(LoginNameTest, Table) {
  const struct {
    const char* auth;
    const char* login;
  } cases[] = {
      {"dovecot_login:bob@example.com", "bob@example.com"},
      {"dovecot_plain:bob", "bob"},
      {"login:user1@example.com:<user1@example.com>", "user1@example.com"},
      // The AUTH= address is the client's: it ends the login wherever it holds ":<".
      {"plain:bob:<x:<y>>", "bob"},
      {"login:", ""},
      {"cram_md5", "cram_md5"},
      {"fixed_plain:a:b", "a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginName(c.auth), c.login) << c.auth;
}

// One account counts in one window whichever mechanism it used, and the whitelist
// takes the login as well as the whole A= text.
TEST_F(SenderRulesTest, AuthenticatedUserCountsUnderTheLogin) {
  EmailTransaction plain = Auth("dovecot_plain:bob@example.com", "192.0.2.10", "");
  EmailTransaction login = Auth("dovecot_login:bob@example.com:<x@evil.example>", "192.0.2.10", "");
  for (int i = 1; i <= 5; ++i) {
    Run(plain, 1, seconds(1));
    Run(login, 1, seconds(1));
  }
  EXPECT_EQ(HourlyCount(FindingKind::kAuthenticated, "bob@example.com"), 10);
  ASSERT_EQ(sink.size(), 1u);
  EXPECT_EQ(sink.findings()[0].timeinterval, "10/m");
  EXPECT_EQ(sink.findings()[0].authsender, "dovecot_login:bob@example.com:<x@evil.example>");

  config.EmailMap.insert("listed@example.com");
  config.EmailMap.insert("dovecot_plain:whole@example.com");
  const size_t senders = Rules().SenderCount();
  Run(Auth("dovecot_login:listed@example.com", "", ""), 20, seconds(1));
  Run(Auth("dovecot_plain:whole@example.com", "", ""), 20, seconds(1));
  EXPECT_EQ(Rules().SenderCount(), senders);

  // A client's AUTH= address never makes a panel service login of an account.
  Run(Auth("dovecot_login:eve@example.com:<__cpanel__service__auth@x>", "", ""), 1, seconds(1));
  EXPECT_EQ(HourlyCount(FindingKind::kAuthenticated, "eve@example.com"), 1);
}

// A text counts for one class only: a customer's relay mail with a forged envelope
// sender adds nothing to the count of the login of the same name.
TEST_F(SenderRulesTest, ClassesCountApart) {
  Run(Relay("bob@example.com", ""), 9, seconds(1));
  Run(Auth("dovecot_login:bob@example.com", "192.0.2.10", ""), 1, seconds(1));
  EXPECT_EQ(HourlyCount(FindingKind::kLocalRelay, "bob@example.com"), 9);
  EXPECT_EQ(HourlyCount(FindingKind::kAuthenticated, "bob@example.com"), 1);
  EXPECT_EQ(sink.size(), 0u);
}

// The metrics count an arrival under its class only when a window counts it.
TEST_F(SenderRulesTest, ArrivalsAreCountedByClassForTheMetrics) {
  ServiceMetrics metrics;
  Rules().SetMetrics(&metrics);
  Run(Relay("bob@example.com", ""), 3, seconds(1));
  Run(Auth("dovecot_login:bob@example.com", "192.0.2.10", ""), 2, seconds(1));
  Run(Script("/home/acct/public_html", ""), 4, seconds(1));
  EmailTransaction exim_in_usr_bin = Script("/usr/bin", "");  // a built-in exempt directory
  exim_in_usr_bin.User = "Debian-exim";
  Run(exim_in_usr_bin, 5, seconds(1));
  Run(Relay("<>", ""), 5, seconds(1));  // a bounce
  EXPECT_EQ(metrics.arrivalsLocalRelay.Value(), 3u);
  EXPECT_EQ(metrics.arrivalsAuthenticated.Value(), 2u);
  EXPECT_EQ(metrics.arrivalsLocalScript.Value(), 4u);
}

TEST_F(SenderRulesTest, OnlyRootsOwnAddressIsExempt) {
  for (const char* sender : {"xroot@example.com", "noroot@example.com", "\"root@x\"@evil.example",
                             "root@x@evil.example", "root"}) {
    Run(Relay(sender, ""), 10, seconds(1));
    EXPECT_EQ(HourlyCount(FindingKind::kLocalRelay, sender), 10) << sender;
  }
  EXPECT_EQ(sink.size(), 5u);
}

// The table is capped: a new sender beyond the limit drops the one counted longest
// ago, and only the first drop is recorded.
TEST_F(SenderRulesTest, SenderTableIsCapped) {
  config.maxTrackedSenders = 3;
  for (const char* dir : {"/home/a", "/home/b", "/home/c"}) Run(Script(dir, ""), 1, seconds(1));
  Run(Script("/home/a", ""), 1, seconds(1));  // /home/b is now the one counted longest ago
  Run(Script("/home/d", ""), 1, seconds(1));
  Run(Script("/home/e", ""), 1, seconds(1));
  EXPECT_EQ(Rules().SenderCount(), 3u);
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"[LogMon] Sender table full (3 senders): the senders counted "
                                     "longest ago are dropped to make room\n"});
  // /home/a kept its count; /home/b and /home/c start afresh.
  EXPECT_EQ(HourlyCount(FindingKind::kLocalScript, ScriptKey("/home/a")), 2);
  EXPECT_EQ(Rules().SenderCount(), 3u);
  EXPECT_EQ(HourlyCount(FindingKind::kLocalScript, ScriptKey("/home/b")), 0);
}

TEST_F(SenderRulesTest, OddAndNegativeThresholds) {
  config.hourlyThreshold = 11;  // half 5
  config.minuteThreshold = 1;   // half 0: never
  std::map<int, Outcome> want;
  for (int i = 1; i <= 12; ++i) {
    want[i].logs.push_back("High Sent Rate per Minute bob@x 1\n");
    want[i].saves.push_back("Local relay|1/m||bob@x|m" + std::to_string(i));
  }
  want[5].logs.insert(want[5].logs.begin(), "High Sent Rate per Hour:subject spam bob@x 5\n");
  // The minute row of the 5th arrival carries the remark its hourly branch just set.
  want[5].saves[0] = "Local relay|1/m|" + kPrizeRemark + "|bob@x|m5";
  want[5].saves.insert(want[5].saves.begin(), "Local relay|5/h|" + kPrizeRemark + "|bob@x|m5");
  want[11].logs.insert(want[11].logs.begin(), "High Sent Rate per Hour bob@x 11\n");
  want[11].saves.insert(want[11].saves.begin(), "Local relay|11/h||bob@x|m11");
  EXPECT_EQ(Run(Relay("bob@x", "Claim your prize now"), 12, seconds(61)), want);

  config.hourlyThreshold = -3;
  config.minuteThreshold = -1;
  EXPECT_EQ(Run(Relay("neg@x", "Claim your prize now"), 20, seconds(1)),
            (std::map<int, Outcome>{}));
}

TEST_F(SenderRulesTest, EmptySenderLeavesTwoSpacesInTheLogLine) {
  EXPECT_EQ(Run(Relay("", "hello"), 10, seconds(1)),
            (std::map<int, Outcome>{
                {10, {{"High Sent Rate per Minute  10\n"}, {"Local relay|10/m|||m10"}}}}));
}

TEST_F(SenderRulesTest, CountsClimbAgainAfterFalling) {
  // 10 within a minute fires; a minute later the count has fallen and the next 10 fire again.
  std::map<int, Outcome> got = Run(Relay("bob@x", "hello"), 10, seconds(1));
  log.clock.Advance(minutes(2));
  std::map<int, Outcome> again = Run(Relay("bob@x", "hello"), 10, seconds(1));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again.begin()->second.logs,
            (std::vector<std::string>{"High Sent Rate per Minute bob@x 10\n"}));
}

TEST_F(SenderRulesTest, InvalidBytesInSendersAndSubjects) {
  // A sender with bytes that are not UTF-8 is a key like any other; the subject's
  // invalid byte is one non-word character, so "prize" still stands alone. The record
  // shows the byte escaped; the finding keeps it.
  EXPECT_EQ(Run(Relay("b\xFFo@x", "\xFFprize\xFF"), 5, seconds(1)),
            (std::map<int, Outcome>{
                {5,
                 {{"High Sent Rate per minute:subject spam b\\xffo@x 5\n"},
                  {"Local relay|5/m|SujectSpam-Lottery/Scam :  T=>\xFFprize\xFF|b\xFFo@x|m5"}}}}));
}

TEST_F(SenderRulesTest, CleanupRemovesSendersIdleForAnHour) {
  Run(Relay("old@x", "hello"), 1, seconds(1));
  log.clock.Advance(minutes(1));
  Run(Relay("recent@x", "hello"), 1, seconds(1));
  log.clock.Advance(minutes(59));
  // old@x: 60 minutes old, exactly at the cutoff: goes. recent@x: 59 minutes: stays.
  Rules().CleanupSenderStore();
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"🗑️ Cleanup: Removed 1 inactive senders. Active: 1\n"}));
  EXPECT_EQ(Rules().SenderCount(), 1u);

  // Nothing removed: nothing logged.
  Rules().CleanupSenderStore();
  EXPECT_EQ(log.Messages().size(), 1u);

  log.clock.Advance(minutes(2));
  Rules().CleanupSenderStore();
  EXPECT_EQ(log.Messages().back(), "🗑️ Cleanup: Removed 1 inactive senders. Active: 0\n");
  EXPECT_EQ(Rules().SenderCount(), 0u);
}

TEST_F(SenderRulesTest, CleanupPrunesBothWindowsAndKeepsSendersWithHourlyEvents) {
  // The minute window is empty after a minute, the hourly one is not: the sender stays.
  Run(Relay("a@x", "hello"), 1, seconds(1));
  log.clock.Advance(minutes(30));
  Rules().CleanupSenderStore();
  EXPECT_EQ(Rules().SenderCount(), 1u);
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(SenderRulesTest, EntryRemovedWhileHeldStaysUsable) {
  std::shared_ptr<SenderStats> held = Rules().GetOrCreateSenderStats(FindingKind::kLocalRelay, "k");
  log.clock.Advance(minutes(61));
  Rules().CleanupSenderStore();  // empty windows: removed from the table
  EXPECT_EQ(Rules().SenderCount(), 0u);
  held->SentWindowHourly.Add();
  EXPECT_EQ(held->SentWindowHourly.Count(), 1);
  std::shared_ptr<SenderStats> fresh =
      Rules().GetOrCreateSenderStats(FindingKind::kLocalRelay, "k");
  EXPECT_NE(fresh.get(), held.get());
  EXPECT_EQ(fresh->SentWindowHourly.Count(), 0);
}

TEST(IsLocalIPTest, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"127.255.255.255", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::FFFF:127.9.9.9", true},
      {"0:0:0:0:0:0:0:1", true},
      {"127.000.000.001", false},
      {"0127.0.0.1", false},
      {"0x7f.0.0.1", false},
      {"::1%lo", false},
      {"[::1]", false},
      {"localhost", false},
      {"0.0.0.0", false},
      {"", false},
      {"::", false},
      {"::ffff:128.0.0.1", false},
      {"::127.0.0.1", false},
      {"192.0.2.1", false},
      {"2001:db8::1", false},
      {"127.0.0.1 ", false},
      {std::string("127.0.0.1\0x", 11), false},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(IsLocalIP(address), want) << address;
}

// Each class's finding takes its columns from the arrival's record.
TEST_F(SenderRulesTest, FindingCarriesTheRecordInItsColumns) {
  // The IDs its counter counted in the window that fired: every message of the run.
  const std::vector<std::string> ten_ids = {"m1", "m2", "m3", "m4", "m5",
                                            "m6", "m7", "m8", "m9", "m10"};
  const auto stamped = [](EmailTransaction r, const std::string& line) {
    r.Timestamp = "2026-12-15 03:21:00";
    r.LogLines = line;
    return r;
  };
  const struct {
    EmailTransaction record;
    Finding want;
  } cases[] = {
      {stamped(Script("/home/acct/public_html", "Hi"), "script line"),
       Finding{.kind = FindingKind::kLocalScript,
               .time = "2026-12-15 03:21:00",
               .reference_id = "m10",
               .source = " Local Directory",
               .sender = "acct@server.example.com",
               .cwd = "/home/acct/public_html",
               .timeinterval = "10/m",
               .transaction_log = "script line",
               .account = "acct",
               .submitter = "acct",
               .messages = ten_ids}},
      {stamped(Relay("bob@server.example.com", "Hi"), "relay line"),
       Finding{.kind = FindingKind::kLocalRelay,
               .time = "2026-12-15 03:21:00",
               .reference_id = "m10",
               .source = "Local relay",
               .sender = "bob@server.example.com",
               .timeinterval = "10/m",
               .transaction_log = "relay line",
               .account = "acct",
               .messages = ten_ids}},
      {stamped(Auth("dovecot_login:user1@example.com", "192.0.2.10", "Hi"), "auth line"),
       Finding{.kind = FindingKind::kAuthenticated,
               .time = "2026-12-15 03:21:00",
               .reference_id = "m10",
               .source = "Authenticated User",
               .sender = "user1@example.com",
               .authsender = "dovecot_login:user1@example.com",
               .timeinterval = "10/m",
               .transaction_log = "auth line",
               // Without a domain owner map a login has no account.
               .messages = ten_ids}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.source);
    const size_t before = sink.size();
    Run(c.record, 10, seconds(1));
    const std::vector<Finding> found = sink.findings();
    ASSERT_EQ(found.size(), before + 1);
    EXPECT_EQ(found.back(), c.want);
  }
}

// A finding carries the IDs its own counter counted in the window that fired, and the
// counter goes on keeping what it counts after it: one shared Exim user for three
// directories makes three counters (a whitelisted directory exempts no customer's web
// user).
TEST_F(SenderRulesTest, FindingsCarryTheIdsTheirWindowCounted) {
  config.hourlyThreshold = 14;
  config.WhitelistCwdPrefixes.push_back("/home/custa/public_html/wp");
  const auto script = [](const std::string& cwd, const std::string& id) {
    EmailTransaction r = Script(cwd, "Hello");
    r.User = "nobody";
    r.MessageID = id;
    return r;
  };
  const auto send = [&](const std::string& cwd, const std::string& prefix, int from, int to) {
    for (int i = from; i <= to; ++i) {
      EmailTransaction r = script(cwd, prefix + std::to_string(i));
      Rules().CheckThresholds(r);
      log.clock.Advance(seconds(1));
    }
  };
  const std::string a = "/home/custa/public_html";
  const std::string b = "/home/custb/public_html";
  send(a, "a", 1, 4);  // a1..a4, then two minutes of quiet
  log.clock.Advance(minutes(2));
  send(b, "b", 1, 9);          // below both thresholds
  send(a + "/wp", "w", 1, 9);  // a counter of its own
  send(a, "a", 5, 14);         // the minute finding at a14, the hour's too
  const std::vector<Finding> found = sink.findings();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].timeinterval, "14/h");
  EXPECT_EQ(found[0].messages,
            (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10",
                                      "a11", "a12", "a13", "a14"}));
  EXPECT_EQ(found[1].timeinterval, "10/m");
  EXPECT_EQ(found[1].messages, (std::vector<std::string>{"a5", "a6", "a7", "a8", "a9", "a10", "a11",
                                                         "a12", "a13", "a14"}));

  // After the finding: what this counter counted since, and no other's.
  send(a, "a", 15, 16);
  send(b, "b", 10, 10);
  EXPECT_EQ(Rules().CountedAfter(FindingKind::kLocalScript, ScriptKey(a, "nobody"), "a14"),
            (std::vector<std::string>{"a15", "a16"}));
  EXPECT_EQ(Rules().CountedAfter(FindingKind::kLocalScript, ScriptKey(a + "/wp", "nobody"), "w8"),
            std::vector<std::string>{"w9"});
  EXPECT_EQ(Rules().CountedAfter(FindingKind::kLocalScript, a, "a14"), std::vector<std::string>{});
  EXPECT_EQ(Rules().CountedAfter(FindingKind::kLocalRelay, a, "a14"), std::vector<std::string>{});
  const size_t senders = Rules().SenderCount();
  EXPECT_EQ(senders, 3u);  // asking creates no entry

  // An hour after the last message the sweep drops the sender and its IDs.
  log.clock.Advance(std::chrono::hours(1));
  Rules().CleanupSenderStore();
  EXPECT_EQ(Rules().CountedAfter(FindingKind::kLocalScript, ScriptKey(a, "nobody"), "a14"),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace mw

namespace mw {
namespace {

// A reload changes the thresholds of the next arrival and keeps every count: six
// messages under min_threshold 10, a reload to 8 and whitelisting 192.0.2.9, and the
// eighth message is the finding; the windows were not reset.
TEST_F(SenderRulesTest, ReloadKeepsCountsAndAppliesToTheNextArrival) {
  const std::string dir = "/home/acct/public_html";
  EXPECT_TRUE(Run(Script(dir, "Hello"), 6, seconds(1)).empty());
  Rules().Reload(std::make_shared<const Config>(
      DecodeConfig(R"({"min_threshold": 8, "whitelist_cwd_prefixes": ["/home/other"]})").value()));
  EXPECT_EQ(Rules().CurrentConfig()->minuteThreshold, 8);
  log.clock.Advance(seconds(1));
  EXPECT_EQ(Run(Script(dir, "Hello"), 2, seconds(1)),
            (std::map<int, Outcome>{{2,
                                     {{"High Sent Rate per Minute /home/acct/public_html 8\n"},
                                      {" Local Directory|8/m||acct@server.example.com|m2"}}}}));
  EXPECT_EQ(HourlyCount(FindingKind::kLocalScript, ScriptKey(dir)), 8);
  // The new whitelist counts from the next arrival on (for a system account: it exempts
  // no customer).
  EmailTransaction exim_in_other = Script("/home/other/x", "Hello");
  exim_in_other.User = "Debian-exim";
  EXPECT_TRUE(Run(exim_in_other, 9, seconds(1)).empty());
}

}  // namespace
}  // namespace mw

namespace mw {
namespace {

using Entries = std::vector<LimitEntry>;

// Attributes arrivals to accounts by their U= user, as a table says, and counts its calls.
class TableAccounts final : public ArrivalAccounts {
 public:
  explicit TableAccounts(std::map<std::string, std::string> accounts)
      : accounts_(std::move(accounts)) {}
  std::string_view AccountOf(const EmailTransaction& record, FindingKind) override {
    ++calls;
    auto it = accounts_.find(record.User);
    return it == accounts_.end() ? std::string_view() : std::string_view(it->second);
  }
  int calls = 0;

 private:
  std::map<std::string, std::string> accounts_;
};

// A raised limit lets a newsletter through at the global threshold and flags it at its
// own; the same volume from another sender is flagged at the global one. Half of the
// raised threshold with a spam-like subject fires as half of the global one does.
TEST_F(SenderRulesTest, RaisedLimitMovesTheThresholds) {
  config.limits = LimitTable(Entries{{LimitScope::kSender, "news@shop.example", {.minute = 20}}});
  EXPECT_EQ(Run(Relay("news@shop.example", "December offers"), 25, seconds(1)),
            (std::map<int, Outcome>{{20,
                                     {{"High Sent Rate per Minute news@shop.example 20\n"},
                                      {"Local relay|20/m||news@shop.example|m20"}}}}));
  EXPECT_EQ(Run(Relay("other@shop.example", "December offers"), 25, seconds(1)),
            (std::map<int, Outcome>{{10,
                                     {{"High Sent Rate per Minute other@shop.example 10\n"},
                                      {"Local relay|10/m||other@shop.example|m10"}}}}));
  log.clock.Advance(minutes(2));
  config.limits = LimitTable(Entries{{LimitScope::kSender, "spam@shop.example", {.minute = 20}}});
  const std::string remark = "SujectSpam-Lottery/Scam :  T=>Claim your prize now";
  EXPECT_EQ(Run(Relay("spam@shop.example", "Claim your prize now"), 20, seconds(1)),
            (std::map<int, Outcome>{
                {10,
                 {{"High Sent Rate per minute:subject spam spam@shop.example 10\n"},
                  {"Local relay|10/m|" + remark + "|spam@shop.example|m10"}}},
                {20,
                 {{"High Sent Rate per Minute spam@shop.example 20\n"},
                  {"Local relay|20/m||spam@shop.example|m20"}}},
            }));
}

// A lowered limit flags earlier; domains apply to logins by their own domain, never to
// an envelope sender, which a relay or a script chooses.
TEST_F(SenderRulesTest, LoweredLimitsAndDomains) {
  config.limits = LimitTable(Entries{
      {LimitScope::kLogin, "slow@example.com", {.hourly = 5}},
      {LimitScope::kDomain, "shop.example", {.minute = 3}},
  });
  EXPECT_EQ(Run(Auth("dovecot_login:slow@example.com", "192.0.2.10", "Hi"), 6, seconds(1)),
            (std::map<int, Outcome>{{5,
                                     {{"High Sent Rate per Hour user1@example.com 5\n"},
                                      {"Authenticated User|5/h||user1@example.com|m5"}}}}));
  // The login's domain counts, not the envelope sender's (user1@example.com).
  EXPECT_EQ(Run(Auth("dovecot_login:a@Shop.Example", "192.0.2.10", "Hi"), 4, seconds(1)),
            (std::map<int, Outcome>{{3,
                                     {{"High Sent Rate per minute user1@example.com 3\n"},
                                      {"Authenticated User|3/m||user1@example.com|m3"}}}}));
  EXPECT_EQ(Run(Relay("b@shop.example", "Hi"), 10, seconds(1)).begin()->first, 10);
  EmailTransaction script = Script("/home/acct/www", "Hi");
  script.Sender = "c@shop.example";
  EXPECT_EQ(Run(script, 10, seconds(1)).begin()->first, 10);
}

// A directory's limit serves its owner's own submissions and its shared web user's,
// never another customer's script standing there.
TEST_F(SenderRulesTest, ADirectoryLimitServesItsOwnersSubmissionsOnly) {
  config.limits =
      LimitTable(Entries{{LimitScope::kDirectory, "/home/shopco/public_html", {.minute = 20}}});
  const auto by = [](const std::string& user) {
    EmailTransaction r = Script("/home/shopco/public_html", "News");
    r.User = user;
    r.CWDOwner = "shopco";
    r.CWDOwnerUid = 1005;
    return r;
  };
  EXPECT_EQ(Run(by("shopco"), 20, seconds(1)).begin()->first, 20);
  EXPECT_EQ(Run(by("nobody"), 20, seconds(1)).begin()->first, 20);
  EXPECT_EQ(Run(by("custb"), 20, seconds(1)).begin()->first, 10);
}

// The most specific entry wins, window by window; the account comes from the arrival's
// attribution and is asked for only while some account has a limit.
TEST_F(SenderRulesTest, MostSpecificEntryWinsAndAccountsComeFromTheAttribution) {
  TableAccounts accounts(std::map<std::string, std::string>{{"shopco", "shopco"}});
  Rules().SetArrivalAccounts(&accounts);
  config.limits = LimitTable(Entries{
      {LimitScope::kDirectory, "/home/shopco/public_html/news", {.minute = 30}},
      {LimitScope::kAccount, "shopco", {.hourly = 40, .minute = 5}},
  });
  const auto script = [](const std::string& cwd) {
    EmailTransaction r = Script(cwd, "Hi");
    r.User = "shopco";
    return r;
  };
  // The directory's minute, the account's hour; the account's own counter is judged by
  // the account's entry too.
  const std::string tops =
      "(directories: /home/shopco/public_html/news ({0}); senders: acct@server.example.com ({0}); "
      "logins: none)\n";
  EXPECT_EQ(Run(script("/home/shopco/public_html/news"), 40, seconds(1)),
            (std::map<int, Outcome>{
                {5,
                 {{"High Account Rate per Minute shopco 5 " + fmt::format(fmt::runtime(tops), 5)},
                  {"Account|5/m|Account total 5 in 1 minute; senders: acct@server.example.com "
                   "(5)|shopco|m5"}}},
                {30,
                 {{"High Sent Rate per Minute /home/shopco/public_html/news 30\n"},
                  {" Local Directory|30/m||acct@server.example.com|m30"}}},
                {40,
                 {{"High Account Rate per Hour shopco 40 " + fmt::format(fmt::runtime(tops), 40),
                   "High Sent Rate per Hour /home/shopco/public_html/news 40\n"},
                  {"Account|40/h|Account total 40 in 1 hour; senders: acct@server.example.com "
                   "(40)|shopco|m40",
                   " Local Directory|40/h||acct@server.example.com|m40"}}},
            }));
  // Another directory of the account: the account's minute.
  EXPECT_EQ(
      Run(script("/home/shopco/public_html/shop"), 5, seconds(1)),
      (std::map<int, Outcome>{{5,
                               {{"High Sent Rate per Minute /home/shopco/public_html/shop 5\n"},
                                {" Local Directory|5/m||acct@server.example.com|m5"}}}}));
  // An arrival of no known account: the global thresholds.
  EXPECT_EQ(Run(Relay("x@other.example", "Hi"), 10, seconds(1)).begin()->first, 10);
  EXPECT_EQ(accounts.calls, 40 + 5 + 10);

  config.limits = LimitTable(Entries{{LimitScope::kDomain, "other.example", {.minute = 2}}});
  Run(Relay("y@other.example", "Hi"), 3, seconds(1));
  EXPECT_EQ(accounts.calls, 55);  // no account limit: no question
}

// Without an attribution seam the rules' own accounts apply: a relay's U= user.
TEST_F(SenderRulesTest, AccountLimitAppliesToTheRulesOwnAccounts) {
  config.limits = LimitTable(Entries{{LimitScope::kAccount, "acct", {.minute = 2}}});
  const std::map<int, Outcome> out = Run(Relay("bob@x", "Hi"), 10, seconds(1));
  ASSERT_EQ(out.begin()->first, 2);
  EXPECT_EQ(out.begin()->second.saves,
            (std::vector<std::string>{"Account|2/m|Account total 2 in 1 minute; senders: bob@x "
                                      "(2)|acct|m2",
                                      "Local relay|2/m||bob@x|m2"}));
}

// A reload changes the limit of the next arrival and keeps the counts, both ways.
TEST_F(SenderRulesTest, ReloadChangesLimitsAndKeepsCounts) {
  const auto limited = [](const char* text) {
    return std::make_shared<const Config>(DecodeConfig(text).value());
  };
  EXPECT_TRUE(Run(Relay("news@shop.example", "Hi"), 6, seconds(1)).empty());
  Rules().Reload(limited(R"({"limits": {"senders": {"news@shop.example": {"minute": 8}}}})"));
  log.clock.Advance(seconds(1));
  EXPECT_EQ(Run(Relay("news@shop.example", "Hi"), 2, seconds(1)),
            (std::map<int, Outcome>{{2,
                                     {{"High Sent Rate per Minute news@shop.example 8\n"},
                                      {"Local relay|8/m||news@shop.example|m2"}}}}));
  Rules().Reload(limited("{}"));
  log.clock.Advance(seconds(1));
  EXPECT_EQ(Run(Relay("news@shop.example", "Hi"), 2, seconds(1)),
            (std::map<int, Outcome>{{2,
                                     {{"High Sent Rate per Minute news@shop.example 10\n"},
                                      {"Local relay|10/m||news@shop.example|m2"}}}}));
  EXPECT_EQ(HourlyCount(FindingKind::kLocalRelay, "news@shop.example"), 10);
}

// A whitelisted range silences relays from inside it, mapped clients included, and
// they stay counted.
TEST_F(SenderRulesTest, WhitelistedRangeIsHonoured) {
  config.whitelistRanges.Add(ParseIPRange("198.51.100.0/24").value());
  config.whitelistRanges.Add(ParseIPRange("2001:db8:5::/48").value());
  for (const char* ip : {"198.51.100.77", "::ffff:198.51.100.1", "2001:db8:5::9"}) {
    EmailTransaction r = Relay(std::string("in-") + ip, "Claim your prize now");
    r.IP = ip;
    EXPECT_EQ(Run(r, 50, seconds(1)), (std::map<int, Outcome>{})) << ip;
    EXPECT_EQ(HourlyCount(FindingKind::kLocalRelay, std::string("in-") + ip), 50) << ip;
  }
  EmailTransaction outside = Relay("out@x", "Hi");
  outside.IP = "198.51.101.1";
  EXPECT_EQ(Run(outside, 10, seconds(1)).begin()->first, 10);
}

}  // namespace
}  // namespace mw
