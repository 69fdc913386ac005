#include "config/exim_log_setting.h"

#include <gtest/gtest.h>

#include "config/config_check.h"
#include "config/load_config.h"

namespace mw {
namespace {

using Kind = EximLogSetting::Kind;

TEST(EximLogSettingTest, Forms) {
  struct Case {
    const char* text;
    Kind kind;
    const char* path;
  } cases[] = {
      {"", Kind::kCandidates, ""},
      {"/var/log/exim/mainlog", Kind::kFile, "/var/log/exim/mainlog"},
      // Exim's log_file_path copied as it is: %s is the main log's "main".
      {"/var/log/exim/%slog", Kind::kFile, "/var/log/exim/mainlog"},
      {"/var/log/exim/%slog-%D", Kind::kDated, "/var/log/exim/mainlog-%D"},
      {"/var/log/exim_%s/%slog.%M.%D", Kind::kDated, "/var/log/exim_main/mainlog.%M.%D"},
      {"/var/log/exim-%M.log", Kind::kDated, "/var/log/exim-%M.log"},
      {"syslog:/var/log/mail.log", Kind::kSyslog, "/var/log/mail.log"},
      // A syslog file is rsyslog's name: taken as written.
      {"syslog:/var/log/mail-%D", Kind::kSyslog, "/var/log/mail-%D"},
  };
  for (const Case& c : cases) {
    Result<EximLogSetting> r = ParseEximLogSetting(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r.value().kind, c.kind) << c.text;
    EXPECT_EQ(r.value().path, c.path) << c.text;
  }
}

TEST(EximLogSettingTest, ErrorsNameWhatIsWrong) {
  struct Case {
    const char* text;
    const char* names;  // a piece the error must hold
  } cases[] = {
      {"/var/log/exim/%Ylog", "\"%Y\""},
      {"/var/log/exim/mainlog-%d", "\"%d\""},
      {"/var/log/exim/mainlog%", "lone \"%\""},
      {"/var/log/exim/%%log", "\"%%\""},
      {"/var/log/%D/mainlog", "\"%D\" in a directory name"},
      {"var/log/exim/mainlog", "not an absolute path"},
      {"/var/log/exim/", "names a directory"},
      {"syslog", "syslog:/var/log/mail.log"},
      {"syslog:", "syslog:/var/log/mail.log"},
      {"syslog:mail.log", "syslog:/var/log/mail.log"},
      {"syslog : /var/log/exim/%slog", "syslog:/var/log/mail.log"},
  };
  for (const Case& c : cases) {
    Result<EximLogSetting> r = ParseEximLogSetting(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().text().starts_with("config field exim_log: \"")) << r.error().text();
    EXPECT_NE(r.error().text().find(c.names), std::string::npos)
        << c.text << ": " << r.error().text();
  }
}

TEST(EximLogSettingTest, ReadFromTheConfigFile) {
  Result<Config> dated = DecodeConfig(R"({"Exim_Log": "/var/log/exim/%slog-%D"})");
  ASSERT_TRUE(dated.ok()) << dated.error().text();
  EXPECT_EQ(dated.value().eximLog.kind, Kind::kDated);
  EXPECT_EQ(dated.value().file.EximLog, "/var/log/exim/%slog-%D");

  Result<Config> none = DecodeConfig(R"({"exim_log": null})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().eximLog.kind, Kind::kCandidates);

  Result<Config> bad = DecodeConfig(R"({"exim_log": "/var/log/exim/%slog-%Y"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "config field exim_log: \"/var/log/exim/%slog-%Y\" holds \"%Y\", which Exim does not "
            "replace in a log path (known: %D, %M and %s)");
  Result<Config> wrong_type = DecodeConfig(R"({"exim_log": ["/var/log/exim/mainlog"]})");
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error().text(),
            "json: cannot unmarshal array into config field exim_log of type string");

  // A reload names the change; it takes effect at the next start.
  EXPECT_EQ(DescribeConfigChanges(none.value(), dated.value()),
            std::vector<std::string>{
                "exim_log \"\" -> \"/var/log/exim/%slog-%D\" (takes effect at the next start)"});
}

}  // namespace
}  // namespace mw
