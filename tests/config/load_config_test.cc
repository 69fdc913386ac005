#include "config/load_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/text_fold.h"
#include "support/temp_dir.h"

namespace mw {
namespace {

std::vector<std::string> Sorted(const StringSet& s) {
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
    Result<Config> r = DecodeConfig(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().text();
    const Config& c = r.value();
    EXPECT_FALSE(c.packetMonitor) << text;
    EXPECT_EQ(c.hourlyThreshold, 50) << text;
    EXPECT_EQ(c.minuteThreshold, 10) << text;
    EXPECT_EQ(Sorted(c.IPMap), (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(Sorted(c.EmailMap), (std::vector<std::string>{"cpanel", "exim", "mailnull", "root"}));
    EXPECT_EQ(c.WhitelistCwdPrefixes, kBuiltInPrefixes);
    EXPECT_TRUE(c.CompiledPatterns.empty());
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
    Result<Config> r = DecodeConfig(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r.value().hourlyThreshold, c.hourly) << c.text;
    EXPECT_EQ(r.value().minuteThreshold, c.minute) << c.text;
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
    Result<Config> r = DecodeConfig(text);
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
    const char* written;  // the value as the file holds it
  } cases[] = {
      {R"({"libpcap": "enable"})", true, "enable"},
      {R"({"LIBPCAP": "enable"})", true, "enable"},
      {R"({"libpcap": "enable", "LibPcap": "disable"})", false, "disable"},
      {R"({"libpcap": "Enable"})", false, "Enable"},
      {R"({"libpcap": " enable"})", false, " enable"},
      {R"({"libpcap": "enabled"})", false, "enabled"},
      {R"({"libpcap": "yes"})", false, "yes"},
      {R"({"libpcap": ""})", false, ""},
      {R"({"libpcap": "enable", "libpcap": null})", true, "enable"},
  };
  for (const Case& c : cases) {
    Result<Config> r = DecodeConfig(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r.value().packetMonitor, c.on) << c.text;
    EXPECT_EQ(r.value().file.PacketMonitorSwitch, c.written) << c.text;
  }
}

TEST(LoadConfigTest, ListsMergeWithBuiltIns) {
  Result<Config> r = DecodeConfig(R"({
      "whitelist_ips": ["127.0.0.1", "192.0.2.7"],
      "whitelist_emailids": ["first"],
      "WHITELIST_EMAILIDS": ["alice@example.com", " Bob "],
      "whitelist_cwd_prefixes": ["/home/tools", "/usr/bin"],
      "EmailMap": ["ignored"]
  })");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Config& c = r.value();
  EXPECT_EQ(Sorted(c.IPMap), (std::vector<std::string>{"127.0.0.1", "192.0.2.7", "::1"}));
  // The last array replaces the earlier one whole; entries are kept byte for byte.
  EXPECT_EQ(Sorted(c.EmailMap), (std::vector<std::string>{" Bob ", "alice@example.com", "cpanel",
                                                          "exim", "mailnull", "root"}));
  std::vector<std::string> prefixes = kBuiltInPrefixes;
  prefixes.push_back("/home/tools");
  prefixes.push_back("/usr/bin");  // duplicates stay
  EXPECT_EQ(c.WhitelistCwdPrefixes, prefixes);

  // The file's values stay apart from the merged lists.
  EXPECT_EQ(c.file.WhitelistEmails, (std::vector<std::string>{"alice@example.com", " Bob "}));
  EXPECT_EQ(c.file.WhitelistCwdPrefixes, (std::vector<std::string>{"/home/tools", "/usr/bin"}));

  Result<Config> emptied =
      DecodeConfig(R"({"whitelist_emailids": ["x"], "whitelist_emailids": null})");
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(emptied.value().EmailMap.size(), 4u);
  EXPECT_TRUE(emptied.value().file.WhitelistEmails.empty());
}

TEST(LoadConfigTest, SpamPatternsCompileCaseInsensitiveAndDropInvalidOnes) {
  Result<Config> r =
      DecodeConfig(R"({"spam_patterns": ["free money", "(unclosed", "", "a|b\\d"]})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Config& c = r.value();
  EXPECT_EQ(c.file.SpamPatterns.size(), 4u);
  ASSERT_EQ(c.CompiledPatterns.size(), 3u);
  const RE2& money = *c.CompiledPatterns[0].asWritten;
  EXPECT_TRUE(RE2::PartialMatch("FREE MONEY now", money));
  EXPECT_TRUE(RE2::PartialMatch("free money", money));
  EXPECT_FALSE(RE2::PartialMatch("freemoney", money));
  // The folded form matches folded subjects: a Cyrillic o (U+043E) in "money".
  ASSERT_NE(c.CompiledPatterns[0].folded, nullptr);
  EXPECT_TRUE(
      RE2::PartialMatch(FoldForMatching("FREE M\xD0\xBEney"), *c.CompiledPatterns[0].folded));
  EXPECT_FALSE(RE2::PartialMatch(FoldForMatching("FREE M\xD0\xBE"), *c.CompiledPatterns[0].folded));
  EXPECT_TRUE(RE2::PartialMatch("anything", *c.CompiledPatterns[1].asWritten));  // empty pattern
  // "(?i)" covers every alternative.
  const RE2& alt = *c.CompiledPatterns[2].asWritten;
  EXPECT_TRUE(RE2::PartialMatch("A", alt));
  EXPECT_TRUE(RE2::PartialMatch("B7", alt));
  EXPECT_FALSE(RE2::PartialMatch("B", alt));
  // Unicode simple case folding under (?i).
  Result<Config> k = DecodeConfig(R"({"spam_patterns": ["kelvin"]})");
  ASSERT_TRUE(k.ok());
  EXPECT_TRUE(
      RE2::PartialMatch("\xE2\x84\xAA"
                        "ELVIN",
                        *k.value().CompiledPatterns[0].asWritten));
}

TEST(LoadConfigTest, DirectSmtpPorts) {
  struct Case {
    const char* text;
    std::vector<uint16_t> ports;
  } cases[] = {
      {"{}", {25}},
      {R"({"direct_smtp_ports": [25, 465, 587]})", {25, 465, 587}},
      {R"({"direct_smtp_ports": [587]})", {587}},
      {R"({"Direct_SMTP_Ports": [1, 65535]})", {1, 65535}},
      {R"({"direct_smtp_ports": [465], "DIRECT_SMTP_PORTS": [2525, 25]})", {2525, 25}},
      {R"({"direct_smtp_ports": [25, 465, 25, 465]})", {25, 465}},
      // An empty list, or null, falls back to the default.
      {R"({"direct_smtp_ports": []})", {25}},
      {R"({"direct_smtp_ports": [465], "direct_smtp_ports": null})", {25}},
  };
  for (const Case& c : cases) {
    Result<Config> r = DecodeConfig(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r.value().directSmtpPorts, c.ports) << c.text;
  }
  const char* errors[] = {
      R"({"direct_smtp_ports": 25})",
      R"({"direct_smtp_ports": "25"})",
      R"({"direct_smtp_ports": ["25"]})",
      R"({"direct_smtp_ports": [25.0]})",
      R"({"direct_smtp_ports": [2.5e1]})",
      R"({"direct_smtp_ports": [0]})",
      R"({"direct_smtp_ports": [-25]})",
      R"({"direct_smtp_ports": [65536]})",
      R"({"direct_smtp_ports": [18446744073709551615]})",
      R"({"direct_smtp_ports": [25, null]})",
      R"({"direct_smtp_ports": [[25]]})",
      R"({"direct_smtp_ports": [25], "direct_smtp_ports": [true]})",
  };
  for (const char* text : errors) {
    Result<Config> r = DecodeConfig(text);
    ASSERT_FALSE(r.ok()) << "accepted: " << text;
    EXPECT_NE(r.error().text().find("direct_smtp_ports"), std::string::npos) << r.error().text();
  }
}

TEST(LoadConfigTest, LoadConfigReadsTheFile) {
  testing::TempDir dir("mw-conf");
  const std::string path = dir / "daz_conf.json";
  std::ofstream(path) << R"({"libpcap": "enable", "min_threshold": 4})";
  Result<Config> r = LoadConfig(path);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().packetMonitor);
  EXPECT_EQ(r.value().minuteThreshold, 4);
  std::filesystem::remove(path);

  Result<Config> m = LoadConfig(path);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "open " + path + ": no such file or directory");
}

// Nothing at the configuration path can hang the start or grow memory without bound:
// only a regular file is read, and only up to kMaxConfigBytes.
TEST(LoadConfigTest, OnlyARegularFileOfBoundedSizeIsRead) {
  testing::TempDir dir("mw-conf");
  const std::string fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir / "zero.json";
  std::filesystem::create_symlink("/dev/zero", zero);
  // Just within the limit: an object padded with white space.
  const std::string at_limit = dir / "at-limit.json";
  std::ofstream(at_limit) << "{}" << std::string(kMaxConfigBytes - 2, ' ');
  const std::string over = dir / "over.json";
  std::ofstream(over) << "{}" << std::string(kMaxConfigBytes - 1, ' ');

  EXPECT_TRUE(LoadConfig(at_limit).ok());
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {fifo, "open " + fifo + ": not a regular file (fifo)"},
      {zero, "open " + zero + ": not a regular file (character device)"},
      {dir.path(), "open " + dir.path() + ": not a regular file (directory)"},
      {over, "read " + over + ": larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    Result<Config> r = LoadConfig(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace mw

namespace mw {
namespace {

// A value under a key the service does not read never fails the load, however odd;
// a malformed document, or an odd value under a key it reads, still does.
TEST(LoadConfigTest, UnreadValuesNeverFailTheLoad) {
  for (const char* text : {
           R"({"comment": 1e999, "min_threshold": 4})",
           R"({"comment": "\ud800", "min_threshold": 4})",
           R"({"note": {"deep": [1e999, "\udc00x", -1E+400]}, "min_threshold": 4})",
           "{\"raw\": \"\xFF\xFE\", \"min_threshold\": 4}",
           "\xEF\xBB\xBF{\"comment\": 1e999, \"MIN_THRESHOLD\": 4}",
       }) {
    Result<Config> r = DecodeConfig(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().text();
    EXPECT_EQ(r.value().minuteThreshold, 4) << text;
  }
  for (const char* text : {
           R"({"comment": 1e999)",
           R"({"comment": 01, "min_threshold": 4})",
           R"({"comment": "\x", "min_threshold": 4})",
           R"({"comment": 1e999 "min_threshold": 4})",
           R"({"hourly_threshold": 1e999})",
           R"({"spam_patterns": ["\ud800"]})",
           R"([1e999])",
       }) {
    EXPECT_FALSE(DecodeConfig(text).ok()) << "accepted: " << text;
  }
}

TEST(LoadConfigTest, TableLimits) {
  Result<Config> defaults = DecodeConfig("{}");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.value().maxTrackedMessages, 500'000);
  EXPECT_EQ(defaults.value().maxTrackedSenders, 100'000);
  Result<Config> set = DecodeConfig(R"({"max_tracked_messages": 1000, "MAX_TRACKED_SENDERS": 20})");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.value().maxTrackedMessages, 1000);
  EXPECT_EQ(set.value().maxTrackedSenders, 20);
  Result<Config> odd = DecodeConfig(R"({"max_tracked_messages": 0, "max_tracked_senders": -3})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd.value().maxTrackedMessages, 500'000);
  EXPECT_EQ(odd.value().maxTrackedSenders, 100'000);
  EXPECT_FALSE(DecodeConfig(R"({"max_tracked_senders": "20"})").ok());
}

TEST(LoadConfigTest, RetentionDays) {
  const struct {
    const char* text;
    bool ok;
    int64_t days;
  } cases[] = {
      {"{}", true, 0},
      {R"({"retention_days": 30})", true, 30},
      {R"({"Retention_Days": 7, "retention_days": 90})", true, 90},
      {R"({"retention_days": null})", true, 0},
      {R"({"retention_days": -5})", true, 0},
      {R"({"retention_days": "30"})", false, 0},
      {R"({"retention_days": 30.0})", false, 0},
      {R"({"retention_days": 9223372036854775808})", false, 0},
  };
  for (const auto& c : cases) {
    Result<Config> got = DecodeConfig(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got.value().retentionDays, c.days) << c.text;
    }
  }
}

}  // namespace
}  // namespace mw

namespace mw {
namespace {

TEST(LoadConfigTest, MetricsListen) {
  struct Case {
    const char* json;
    const char* want;   // the effective address; "" is off
    const char* error;  // part of the error when the load fails
  } cases[] = {
      {"{}", "", nullptr},
      {R"({"metrics_listen": "127.0.0.1:9469"})", "127.0.0.1:9469", nullptr},
      {R"({"METRICS_Listen": "[::1]:9469"})", "[::1]:9469", nullptr},
      {R"({"metrics_listen": ""})", "", nullptr},
      {R"({"metrics_listen": "127.0.0.1:9469", "metrics_listen": null})", "127.0.0.1:9469",
       nullptr},
      {R"({"metrics_listen": "localhost:9469"})", nullptr,
       "for config field metrics_listen: \"localhost\" is not a numeric IPv4 address"},
      {R"({"metrics_listen": "127.0.0.1:70000"})", nullptr, "metrics_listen: port \"70000\""},
      {R"({"metrics_listen": "::1:9469"})", nullptr, "needs brackets"},
      {R"({"metrics_listen": 9469})", nullptr,
       "cannot unmarshal number into config field metrics_listen of type string"},
      {R"({"metrics_listen": ["127.0.0.1:9469"]})", nullptr, "metrics_listen of type string"},
  };
  for (const Case& c : cases) {
    Result<Config> r = DecodeConfig(c.json);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().text();
    EXPECT_EQ(r.value().metricsListen, c.want) << c.json;
  }
}

}  // namespace
}  // namespace mw
