#include "config/load_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace mw {
namespace {

std::vector<std::string> Sorted(const std::unordered_set<std::string>& s) {
  std::vector<std::string> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

const std::vector<std::string> kBuiltInPrefixes = {"/usr/sbin",
                                                   "/usr/bin",
                                                   "/usr/lib",
                                                   "/bin",
                                                   "/usr/local/bin",
                                                   "/usr/local/sbin",
                                                   "/var/spool/exim",
                                                   "/etc/cron",
                                                   "/etc/csf",
                                                   "/usr/local/cpanel",
                                                   "/root"};

TEST(LoadConfigTest, EmptyObjectAndNullGiveAllDefaults) {
  for (const char* text : {"{}", "null", " \n{ }\n", "{\"unknown\": [1, {\"x\": 2}]}"}) {
    Config c;
    Result<bool> r = DecodeConfig(text, c);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().text();
    EXPECT_FALSE(r.value()) << text;
    EXPECT_EQ(c.hourlyThreshold, 50) << text;
    EXPECT_EQ(c.minuteThreshold, 10) << text;
    EXPECT_EQ(Sorted(c.appConfig.IPMap), (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(Sorted(c.appConfig.EmailMap),
              (std::vector<std::string>{"cpanel", "exim", "mailnull", "root"}));
    EXPECT_EQ(c.appConfig.WhitelistCwdPrefixes, kBuiltInPrefixes);
    EXPECT_TRUE(c.appConfig.CompiledPatterns.empty());
  }
}

TEST(LoadConfigTest, Thresholds) {
  struct Case {
    const char* text;
    int64_t hourly;
    int64_t minute;
  } cases[] = {
      {R"({"hourly_threshold": 0})", 50, 10},
      {R"({"hourly_threshold": 120})", 120, 10},
      {R"({"hourly_threshold": -5, "min_threshold": -1})", -5, -1},
      {R"({"min_threshold": 3})", 50, 3},
      {R"({"Hourly_Threshold": 70})", 70, 10},
      {R"({"HOURLY_THRESHOLD": 70, "hourly_threshold": 80})", 80, 10},
      {R"({"hourly_threshold": 80, "HOURLY_THRESHOLD": 70})", 70, 10},
      {R"({"hourly_threshold": 80, "hourly_threshold": null})", 80, 10},
      {R"({"hourly_threshold": 9223372036854775807})", INT64_MAX, 10},
      {R"({"hourly_threshold": -9223372036854775808})", INT64_MIN, 10},
      {R"({"IPMap": ["1.2.3.4"], "hourlyThreshold": 5})", 50, 10},
  };
  for (const Case& c : cases) {
    Config cfg;
    Result<bool> r = DecodeConfig(c.text, cfg);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(cfg.hourlyThreshold, c.hourly) << c.text;
    EXPECT_EQ(cfg.minuteThreshold, c.minute) << c.text;
  }
}

TEST(LoadConfigTest, DecodingErrors) {
  const char* cases[] = {
      "",
      "   ",
      "[]",
      "[{\"libpcap\": \"enable\"}]",
      "5",
      "\"enable\"",
      "{} x",
      "{}{}",
      "{\"a\": 1,}",
      "{\"hourly_threshold\": 60.5}",
      "{\"hourly_threshold\": 6e1}",
      "{\"hourly_threshold\": 60.0}",
      "{\"hourly_threshold\": \"60\"}",
      "{\"hourly_threshold\": true}",
      "{\"hourly_threshold\": 9223372036854775808}",
      "{\"hourly_threshold\": 1E400}",
      "{\"min_threshold\": [1]}",
      "{\"libpcap\": true}",
      "{\"libpcap\": 1}",
      "{\"whitelist_ips\": \"127.0.0.1\"}",
      "{\"whitelist_ips\": [\"a\", 1]}",
      "{\"spam_patterns\": [null]}",
      "{\"whitelist_emailids\": [[\"a\"]]}",
      "{\"whitelist_cwd_prefixes\": {}}",
      // A later wrong type fails even after a good value for the same key.
      "{\"hourly_threshold\": 60, \"HOURLY_threshold\": \"70\"}",
  };
  for (const char* text : cases) {
    Config c;
    Result<bool> r = DecodeConfig(text, c);
    EXPECT_FALSE(r.ok()) << "accepted: " << text;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().text().empty()) << text;
    }
  }
}

TEST(LoadConfigTest, PacketMonitorSwitchIsExactlyEnable) {
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {R"({"libpcap": "enable"})", true},
      {R"({"LIBPCAP": "enable"})", true},
      {R"({"libpcap": "enable", "LibPcap": "disable"})", false},
      {R"({"libpcap": "Enable"})", false},
      {R"({"libpcap": " enable"})", false},
      {R"({"libpcap": "enabled"})", false},
      {R"({"libpcap": "yes"})", false},
      {R"({"libpcap": ""})", false},
      {R"({"libpcap": "enable", "libpcap": null})", true},
  };
  for (const Case& c : cases) {
    Config cfg;
    Result<bool> r = DecodeConfig(c.text, cfg);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r.value(), c.on) << c.text;
  }
}

TEST(LoadConfigTest, ListsMergeWithBuiltIns) {
  Config c;
  Result<bool> r = DecodeConfig(R"({
      "whitelist_ips": ["127.0.0.1", "192.0.2.7"],
      "whitelist_emailids": ["first"],
      "WHITELIST_EMAILIDS": ["alice@example.com", " Bob "],
      "whitelist_cwd_prefixes": ["/home/tools", "/usr/bin"],
      "EmailMap": ["ignored"]
  })",
                                c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(Sorted(c.appConfig.IPMap), (std::vector<std::string>{"127.0.0.1", "192.0.2.7", "::1"}));
  // The last array replaces the earlier one whole; entries are kept byte for byte.
  EXPECT_EQ(Sorted(c.appConfig.EmailMap),
            (std::vector<std::string>{" Bob ", "alice@example.com", "cpanel", "exim", "mailnull",
                                      "root"}));
  std::vector<std::string> prefixes = kBuiltInPrefixes;
  prefixes.push_back("/home/tools");
  prefixes.push_back("/usr/bin");  // duplicates stay
  EXPECT_EQ(c.appConfig.WhitelistCwdPrefixes, prefixes);

  Config emptied;
  ASSERT_TRUE(
      DecodeConfig(R"({"whitelist_emailids": ["x"], "whitelist_emailids": null})", emptied).ok());
  EXPECT_EQ(emptied.appConfig.EmailMap.size(), 4u);
  EXPECT_TRUE(emptied.appConfig.WhitelistEmails.empty());
}

TEST(LoadConfigTest, SpamPatternsCompileCaseInsensitiveAndDropInvalidOnes) {
  Config c;
  Result<bool> r =
      DecodeConfig(R"({"spam_patterns": ["free money", "(unclosed", "", "a|b\\d"]})", c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(c.appConfig.SpamPatterns.size(), 4u);
  ASSERT_EQ(c.appConfig.CompiledPatterns.size(), 3u);
  const RE2& money = *c.appConfig.CompiledPatterns[0];
  EXPECT_TRUE(RE2::PartialMatch("FREE MONEY now", money));
  EXPECT_TRUE(RE2::PartialMatch("free money", money));
  EXPECT_FALSE(RE2::PartialMatch("freemoney", money));
  EXPECT_TRUE(RE2::PartialMatch("anything", *c.appConfig.CompiledPatterns[1]));  // empty pattern
  // "(?i)" covers every alternative.
  const RE2& alt = *c.appConfig.CompiledPatterns[2];
  EXPECT_TRUE(RE2::PartialMatch("A", alt));
  EXPECT_TRUE(RE2::PartialMatch("B7", alt));
  EXPECT_FALSE(RE2::PartialMatch("B", alt));
  // Unicode simple case folding under (?i).
  Config k;
  ASSERT_TRUE(DecodeConfig(R"({"spam_patterns": ["kelvin"]})", k).ok());
  EXPECT_TRUE(
      RE2::PartialMatch("\xE2\x84\xAA"
                        "ELVIN",
                        *k.appConfig.CompiledPatterns[0]));
}

TEST(LoadConfigTest, LoadConfigReadsTheFile) {
  std::string path = ::testing::TempDir() + "mwconf" + std::to_string(getpid()) + ".json";
  {
    std::ofstream f(path);
    f << R"({"libpcap": "enable", "min_threshold": 4})";
  }
  Config c;
  Result<bool> r = LoadConfig(path, c);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());
  EXPECT_EQ(c.minuteThreshold, 4);
  std::filesystem::remove(path);

  Config missing;
  Result<bool> m = LoadConfig(path, missing);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace mw
