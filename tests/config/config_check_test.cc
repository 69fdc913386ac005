#include "config/config_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/load_config.h"

namespace mw {
namespace {

std::vector<std::string> Warnings(const std::string& text) {
  Result<Config> c = DecodeConfig(text);
  EXPECT_TRUE(c.ok()) << text;
  return c.ok() ? CheckConfigFile(text, c.value()) : std::vector<std::string>{};
}

TEST(CheckConfigFileTest, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"{}", {}},
      {"null", {}},
      {R"({"libpcap": "enable", "HOURLY_THRESHOLD": 70, "spam_patterns": ["free money"]})", {}},
      {R"({"libpcap": "disable"})",
       {"libpcap is \"disable\": the packet monitor stays off; only exactly \"enable\" turns it "
        "on"}},
      {R"({"libpcap": "Enable"})",
       {"libpcap is \"Enable\": the packet monitor stays off; only exactly \"enable\" turns it on "
        "(write exactly \"enable\", in lower case and without spaces)"}},
      {R"({"libpcap": " enable"})",
       {"libpcap is \" enable\": the packet monitor stays off; only exactly \"enable\" turns it "
        "on (write exactly \"enable\", in lower case and without spaces)"}},
      {R"({"hourly_treshold": 5})",
       {"unknown key \"hourly_treshold\" is ignored (did you mean \"hourly_threshold\"?)"}},
      {R"({"whitelist_ip": ["192.0.2.1"]})",
       {"unknown key \"whitelist_ip\" is ignored (did you mean \"whitelist_ips\"?)"}},
      {R"({"threshold": 5})",
       {"unknown key \"threshold\" is ignored (did you mean \"min_threshold\"?)"}},
      {R"({"comment": "x", "IPMap": []})",
       {"unknown key \"comment\" is ignored", "unknown key \"IPMap\" is ignored"}},
      {R"({"min_threshold": 5, "Min_Threshold": 6})",
       {"key \"min_threshold\" is given more than once: the last one counts"}},
      {R"({"spam_patterns": ["free money", "(unclosed"]})",
       {"spam_patterns entry \"(unclosed\" is dropped: missing ): (?i)(unclosed"}},
      {R"({"spam_patterns": ["", "x*"]})",
       {"spam_patterns entry \"\" matches every subject: every sender at half a threshold is "
        "reported",
        "spam_patterns entry \"x*\" matches every subject: every sender at half a threshold is "
        "reported"}},
      {R"({"whitelist_cwd_prefixes": [""]})",
       {"whitelist_cwd_prefixes holds an empty entry: every local script is whitelisted"}},
      {R"({"hourly_threshold": null, "min_threshold": 0, "Min_threshold": null})",
       {"key \"min_threshold\" is given more than once: the last one counts"}},
      {R"({"hourly_threshold": 0, "min_threshold": -5})",
       {"hourly_threshold is 0: the default 50 is used instead",
        "min_threshold is -5: a negative threshold is taken as it stands and never fires"}},
      {R"({"max_tracked_senders": -1})",
       {"max_tracked_senders is -1: the default 100000 is used instead"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Warnings(c.text), c.want) << c.text;
}

// The configuration that `make install` and the package put in place: `check` has
// nothing to warn about, and the packet monitor stays off.
TEST(CheckConfigFileTest, InstalledDefaultGivesNoWarning) {
  std::ifstream in(std::string(MW_SOURCE_DIR) + "/packaging/daz_conf.json");
  ASSERT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  Result<Config> c = DecodeConfig(text.str());
  ASSERT_TRUE(c.ok()) << text.str();
  EXPECT_EQ(CheckConfigFile(text.str(), c.value()), std::vector<std::string>{});
  EXPECT_FALSE(c.value().packetMonitor);
}

TEST(NearestConfigKeyTest, FarKeysGetNoSuggestion) {
  EXPECT_EQ(NearestConfigKey("Libpcab"), "libpcap");
  EXPECT_EQ(NearestConfigKey("spam_pattern"), "spam_patterns");
  EXPECT_EQ(NearestConfigKey("colour"), "");
}

TEST(DescribeConfigChangesTest, NamesWhatChanged) {
  const Config a =
      DecodeConfig(R"({"whitelist_ips": ["192.0.2.1", "192.0.2.2"], "spam_patterns": ["x"]})")
          .value();
  const Config b = DecodeConfig(
                       R"({"hourly_threshold": 5, "whitelist_ips": ["192.0.2.2", "192.0.2.3"],
              "spam_patterns": ["x"], "libpcap": "enable", "max_tracked_senders": 7})")
                       .value();
  EXPECT_EQ(DescribeConfigChanges(a, a), std::vector<std::string>{});
  EXPECT_EQ(DescribeConfigChanges(a, b),
            (std::vector<std::string>{
                "hourly_threshold 50 -> 5", R"(whitelist_ips +"192.0.2.3" -"192.0.2.1")",
                R"(libpcap "" -> "enable" (takes effect at the next start))",
                "max_tracked_senders 100000 -> 7 (takes effect at the next start)"}));
}

TEST(ConfigFileMembersTest, DocumentOrderAndErrors) {
  Result<std::vector<ConfigMember>> m =
      ConfigFileMembers(R"({"b": 1, "A": {"nested": 2}, "b" : "x"})");
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m.value().size(), 3u);
  EXPECT_EQ(m.value()[0].key + "=" + m.value()[0].value, "b=1");
  EXPECT_EQ(m.value()[1].key + "=" + m.value()[1].value, R"(A={"nested": 2})");
  EXPECT_EQ(m.value()[2].key + "=" + m.value()[2].value, R"(b="x")");
  EXPECT_TRUE(ConfigFileMembers("null").value().empty());
  EXPECT_FALSE(ConfigFileMembers("{").ok());
  EXPECT_FALSE(ConfigFileMembers("[]").ok());
}

}  // namespace
}  // namespace mw
