// The "limits" object and whitelist_ips ranges as the loader reads them, and which entry
// an arrival is judged by.
#include "config/limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_check.h"
#include "config/load_config.h"

namespace mw {
namespace {

using Entries = std::vector<LimitEntry>;

TEST(LimitsConfigTest, ReadsEveryScope) {
  Result<Config> r = DecodeConfig(R"({"limits": {
      "accounts": {"shopco": {"hourly": 2000, "minute": 100}},
      "domains": {"News.Example.com": {"hourly": 500}},
      "directories": {"/home/shopco/public_html/newsletter": {"minute": 60}},
      "logins": {"news@shopco.example": {"hourly": 300, "minute": 300}},
      "senders": {"list@shopco.example": {"hourly": 1}}}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Config& c = r.value();
  EXPECT_EQ(c.file.Limits,
            (Entries{
                {LimitScope::kAccount, "shopco", {.hourly = 2000, .minute = 100}},
                {LimitScope::kDomain, "News.Example.com", {.hourly = 500}},
                {LimitScope::kDirectory, "/home/shopco/public_html/newsletter", {.minute = 60}},
                {LimitScope::kLogin, "news@shopco.example", {.hourly = 300, .minute = 300}},
                {LimitScope::kSender, "list@shopco.example", {.hourly = 1}},
            }));
  // The global thresholds stay as they were.
  EXPECT_EQ(c.hourlyThreshold, 50);
  EXPECT_EQ(c.minuteThreshold, 10);
  // Domains and senders ignore letter case; accounts, directories and logins do not.
  const struct {
    LimitScope scope;
    std::string name;
    bool found;
  } lookups[] = {
      {LimitScope::kDomain, "news.example.com", true},
      {LimitScope::kDomain, "NEWS.EXAMPLE.COM", true},
      {LimitScope::kDomain, "example.com", false},
      {LimitScope::kDomain, "x.news.example.com", false},
      {LimitScope::kSender, "LIST@shopco.example", true},
      {LimitScope::kAccount, "shopco", true},
      {LimitScope::kAccount, "Shopco", false},
      {LimitScope::kAccount, "shopco2", false},
      {LimitScope::kDirectory, "/home/shopco/public_html/newsletter", true},
      {LimitScope::kDirectory, "/home/shopco/public_html/newsletter/x", false},
      {LimitScope::kDirectory, "/home/shopco/public_html/Newsletter", false},
      {LimitScope::kLogin, "News@shopco.example", false},
      // A name of one scope is no name of another.
      {LimitScope::kLogin, "list@shopco.example", false},
      {LimitScope::kAccount, "", false},
  };
  for (const auto& l : lookups) {
    EXPECT_EQ(c.limits.Find(l.scope, l.name) != nullptr, l.found)
        << LimitScopeKey(l.scope) << " " << l.name;
  }
}

TEST(LimitsConfigTest, KeysIgnoreCaseAndTheLastObjectWins) {
  const struct {
    const char* text;
    Entries want;
  } cases[] = {
      {R"({})", {}},
      {R"({"limits": {}})", {}},
      {R"({"limits": {"accounts": {}}})", {}},
      {R"({"LIMITS": {"Accounts": {"a": {"Hourly": 5, "MINUTE": 2}}}})",
       {{LimitScope::kAccount, "a", {.hourly = 5, .minute = 2}}}},
      {R"({"limits": {"accounts": {"a": {"hourly": 5}}}, "Limits": {"logins": {"b": {"minute": 3}}}})",
       {{LimitScope::kLogin, "b", {.minute = 3}}}},
      {R"({"limits": {"accounts": {"a": {"hourly": 5}}}, "limits": null})", {}},
      // Names that differ in letter case are two accounts.
      {R"({"limits": {"accounts": {"a": {"hourly": 5}, "A": {"hourly": 6}}}})",
       {{LimitScope::kAccount, "a", {.hourly = 5}}, {LimitScope::kAccount, "A", {.hourly = 6}}}},
      {R"({"limits": {"accounts": {"a": {"hourly": 9223372036854775807, "minute": 1}}}})",
       {{LimitScope::kAccount, "a", {.hourly = INT64_MAX, .minute = 1}}}},
  };
  for (const auto& c : cases) {
    Result<Config> r = DecodeConfig(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r.value().file.Limits, c.want) << c.text;
    EXPECT_EQ(r.value().limits.empty(), c.want.empty()) << c.text;
  }
  Result<Config> two =
      DecodeConfig(R"({"limits": {"accounts": {"a": {"hourly": 5}, "A": {"hourly": 6}}}})");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.value().limits.Find(LimitScope::kAccount, "A")->hourly, 6);
  EXPECT_EQ(two.value().limits.Find(LimitScope::kAccount, "a")->hourly, 5);
}

TEST(LimitsConfigTest, ErrorsNameTheField) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"limits": []})", "json: cannot unmarshal array into config field limits of type object"},
      {R"({"limits": 5})", "json: cannot unmarshal number into config field limits of type object"},
      {R"({"limits": {"account": {}}})",
       "config field limits: unknown key \"account\" (directories, logins, senders, domains or "
       "accounts)"},
      {R"({"limits": {"accounts": {}, "Accounts": {}}})",
       "config field limits.accounts is given more than once"},
      {R"({"limits": {"accounts": null}})",
       "json: cannot unmarshal null into config field limits.accounts of type object"},
      {R"({"limits": {"domains": ["a.example"]}})",
       "json: cannot unmarshal array into config field limits.domains of type object"},
      {R"({"limits": {"accounts": {"a": 100}}})",
       "json: cannot unmarshal number into config field limits.accounts.\"a\" of type object"},
      {R"({"limits": {"accounts": {"a": {}}}})",
       "config field limits.accounts.\"a\": sets neither hourly nor minute"},
      {R"({"limits": {"accounts": {"a": {"hour": 5}}}})",
       "config field limits.accounts.\"a\": unknown key \"hour\" (hourly or minute)"},
      {R"({"limits": {"accounts": {"a": {"hourly": 0}}}})",
       "config field limits.accounts.\"a\".hourly: 0 is not a positive number of messages"},
      {R"({"limits": {"accounts": {"a": {"minute": -5}}}})",
       "config field limits.accounts.\"a\".minute: -5 is not a positive number of messages"},
      {R"({"limits": {"accounts": {"a": {"hourly": 1.5}}}})",
       "json: cannot unmarshal number with a fraction or exponent into config field "
       "limits.accounts.\"a\".hourly of type int64"},
      {R"({"limits": {"accounts": {"a": {"hourly": 1e3}}}})",
       "json: cannot unmarshal number with a fraction or exponent into config field "
       "limits.accounts.\"a\".hourly of type int64"},
      {R"({"limits": {"accounts": {"a": {"hourly": 9223372036854775808}}}})",
       "json: cannot unmarshal number 9223372036854775808 into config field "
       "limits.accounts.\"a\".hourly of type int64"},
      {R"({"limits": {"accounts": {"a": {"hourly": "500"}}}})",
       "json: cannot unmarshal string into config field limits.accounts.\"a\".hourly of type "
       "int64"},
      {R"({"limits": {"accounts": {"a": {"hourly": null}}}})",
       "json: cannot unmarshal null into config field limits.accounts.\"a\".hourly of type int64"},
      {R"({"limits": {"accounts": {"a": {"hourly": 5, "Hourly": 6}}}})",
       "config field limits.accounts.\"a\".hourly is given more than once"},
      {R"({"limits": {"accounts": {"a": {"hourly": 50, "minute": 51}}}})",
       "config field limits.accounts.\"a\": minute 51 is above hourly 50 (a minute never counts "
       "more than its hour)"},
      {R"({"limits": {"accounts": {"a": {"hourly": 1}, "a": {"minute": 1}}}})",
       "config field limits.accounts.\"a\" is given more than once"},
      {R"({"limits": {"domains": {"a.example": {"hourly": 1}, "A.Example": {"hourly": 2}}}})",
       "config field limits.domains.\"A.Example\" is given more than once (letter case ignored)"},
      {R"({"limits": {"accounts": {"": {"hourly": 1}}}})",
       "config field limits.accounts.\"\": an empty name matches nothing"},
      {R"({"limits": {"directories": {"public_html": {"hourly": 1}}}})",
       "config field limits.directories.\"public_html\": not an absolute directory without a "
       "\"/\" at its end"},
      {R"({"limits": {"directories": {"/home/a/": {"hourly": 1}}}})",
       "config field limits.directories.\"/home/a/\": not an absolute directory without a \"/\" "
       "at its end"},
      {R"({"limits": {"directories": {"/": {"hourly": 1}}}})",
       "config field limits.directories.\"/\": not an absolute directory without a \"/\" at its "
       "end"},
      {R"({"limits": {"senders": {"bob": {"hourly": 1}}}})",
       "config field limits.senders.\"bob\": not an address with an \"@\""},
      {R"({"limits": {"domains": {"bob@a.example": {"hourly": 1}}}})",
       "config field limits.domains.\"bob@a.example\": not a domain name"},
      // An error in an object that a later one replaces still fails the load.
      {R"({"limits": {"accounts": {"a": {"hourly": 0}}}, "limits": null})",
       "config field limits.accounts.\"a\".hourly: 0 is not a positive number of messages"},
      {R"({"whitelist_ips": ["192.0.2.1/24"]})",
       "config field whitelist_ips: \"192.0.2.1/24\": bits are set after the prefix (the network "
       "is 192.0.2.0/24)"},
      {R"({"whitelist_ips": ["2001:db8::/129"]})",
       "config field whitelist_ips: \"2001:db8::/129\": the prefix length \"129\" is not a number "
       "from 0 to 128"},
      {R"({"whitelist_ips": ["host.example/32"]})",
       "config field whitelist_ips: \"host.example/32\": \"host.example\" is no IPv4 or IPv6 "
       "address"},
  };
  for (const auto& c : cases) {
    Result<Config> r = DecodeConfig(c.text);
    ASSERT_FALSE(r.ok()) << "accepted: " << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(WhitelistRangesConfigTest, SingleAddressesAndRanges) {
  const char* text =
      R"({"whitelist_ips": ["192.0.2.7", "2001:DB8::7", "198.51.100.0/24", "::ffff:203.0.113.0/120",
                            "2001:db8:1::/48", "localhost", "fe80::1%eth0"]})";
  Result<Config> r = DecodeConfig(text);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Config& c = r.value();
  const struct {
    std::string client;
    bool whitelisted;
  } cases[] = {
      {"192.0.2.7", true},
      {"::ffff:192.0.2.7", true},
      {"192.0.2.8", false},
      {"2001:db8::7", true},  // another spelling of a single address
      {"198.51.100.200", true},
      {"::ffff:198.51.100.1", true},
      {"203.0.113.9", true},
      {"2001:db8:1:2::3", true},
      {"2001:db8:2::", false},
      {"127.0.0.1", true},  // the built-in addresses are matched by value too
      {"::1", true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.IPMap.contains(k.client) || c.whitelistRanges.ContainsText(k.client), k.whitelisted)
        << k.client;
  }
  // Entries that are no address are kept and matched as written, as before.
  EXPECT_TRUE(c.IPMap.contains("localhost"));
  EXPECT_TRUE(c.IPMap.contains("fe80::1%eth0"));
  EXPECT_EQ(CheckConfigFile(text, c),
            (std::vector<std::string>{"whitelist_ips entry \"localhost\" is no IP address: it "
                                      "matches only a client address logged exactly so",
                                      "whitelist_ips entry \"fe80::1%eth0\" is no IP address: "
                                      "it matches only a client address logged exactly so"}));
}

TEST(LimitsReloadTest, ChangesAreNamed) {
  const Config none = DecodeConfig("{}").value();
  const Config some = DecodeConfig(R"({"limits": {"accounts": {"a": {"hourly": 5}}}})").value();
  const Config more = DecodeConfig(R"({"limits": {"accounts": {"a": {"hourly": 6}}}})").value();
  const Config ranged = DecodeConfig(R"({"whitelist_ips": ["192.0.2.0/24"]})").value();
  EXPECT_EQ(DescribeConfigChanges(some, some), std::vector<std::string>{});
  EXPECT_EQ(DescribeConfigChanges(none, some), std::vector<std::string>{"limits changed"});
  EXPECT_EQ(DescribeConfigChanges(some, more), std::vector<std::string>{"limits changed"});
  EXPECT_EQ(DescribeConfigChanges(some, none), std::vector<std::string>{"limits changed"});
  EXPECT_EQ(DescribeConfigChanges(none, ranged),
            std::vector<std::string>{"whitelist_ips +\"192.0.2.0/24\""});
}

TEST(ThresholdsForTest, EachWindowFromTheMostSpecificEntrySettingIt) {
  const LimitTable table(Entries{
      {LimitScope::kDirectory, "/home/shop/news", {.hourly = 1000}},
      {LimitScope::kSender, "list@shop.example", {.minute = 40}},
      {LimitScope::kLogin, "news@shop.example", {.hourly = 700, .minute = 70}},
      {LimitScope::kDomain, "shop.example", {.hourly = 400, .minute = 30}},
      {LimitScope::kAccount, "shop", {.hourly = 200, .minute = 20}},
      {LimitScope::kAccount, "tiny", {.minute = 2}},
  });
  const Thresholds global{.hourly = 50, .minute = 10};
  const struct {
    const char* what;
    LimitKeys keys;
    Thresholds want;
  } cases[] = {
      {"nothing named", {LimitScope::kDirectory, "/home/other", "", ""}, {50, 10}},
      {"account only", {LimitScope::kDirectory, "/home/other", "", "shop"}, {200, 20}},
      {"directory's hour, account's minute",
       {LimitScope::kDirectory, "/home/shop/news", "", "shop"},
       {1000, 20}},
      {"directory's hour, global minute",
       {LimitScope::kDirectory, "/home/shop/news", "", ""},
       {1000, 10}},
      {"domain before account",
       {LimitScope::kSender, "x@shop.example", "shop.example", "shop"},
       {400, 30}},
      {"sender's minute, domain's hour",
       {LimitScope::kSender, "list@shop.example", "shop.example", "shop"},
       {400, 40}},
      {"login before domain",
       {LimitScope::kLogin, "news@shop.example", "shop.example", "shop"},
       {700, 70}},
      {"domain letter case", {LimitScope::kLogin, "x@SHOP.example", "SHOP.example", ""}, {400, 30}},
      {"a lowered minute, global hour", {LimitScope::kLogin, "t", "", "tiny"}, {50, 2}},
      // A name counts only in the scope of the arrival's class.
      {"sender's name as login", {LimitScope::kLogin, "list@shop.example", "", ""}, {50, 10}},
  };
  for (const auto& c : cases) EXPECT_EQ(ThresholdsFor(table, c.keys, global), c.want) << c.what;
  EXPECT_EQ(ThresholdsFor(LimitTable(), {LimitScope::kAccount, "shop", "", "shop"}, global),
            global);
}

}  // namespace
}  // namespace mw
