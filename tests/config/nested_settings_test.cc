// The "alerts", "actions" and "direct_smtp_guard" objects: read with the top level's rules
// one level down.
#include <gtest/gtest.h>

#include "config/config_check.h"
#include "config/load_config.h"

namespace mw {
namespace {

TEST(NestedSettingsTest, AbsentOrNullTurnsEverythingOff) {
  for (const char* text : {"{}", R"({"alerts": null, "actions": null})", R"({"alerts": {}})",
                           R"({"alerts": {"email_to": ["a@x.example"]}, "alerts": null})"}) {
    Result<Config> r = DecodeConfig(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().text();
    EXPECT_FALSE(r.value().alerts.anyChannel()) << text;
    EXPECT_EQ(r.value().alerts.quietMinutes, 15) << text;
    EXPECT_EQ(r.value().actions, ActionsConfig{}) << text;
  }
}

TEST(NestedSettingsTest, TheIssuesExampleReadsAsWritten) {
  Result<Config> r = DecodeConfig(R"({
    "alerts":  {"email_to": ["admin@example.com"], "webhook_url": "https://hooks.example.com/x",
                "command": ["/usr/local/bin/notify", "--flag"], "quiet_minutes": 15},
    "actions": {"local_script": "none", "local_relay": "hold", "authenticated": "command",
                "direct_smtp": "command", "command": ["/usr/local/bin/suspend-outgoing"],
                "dry_run": true}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Config& c = r.value();
  EXPECT_EQ(c.alerts, (AlertsConfig{.emailTo = {"admin@example.com"},
                                    .webhookUrl = "https://hooks.example.com/x",
                                    .command = {"/usr/local/bin/notify", "--flag"},
                                    .quietMinutes = 15}));
  EXPECT_EQ(c.actions, (ActionsConfig{.localScript = ActionKind::kNone,
                                      .localRelay = ActionKind::kHold,
                                      .authenticated = ActionKind::kCommand,
                                      .directSmtp = ActionKind::kCommand,
                                      .command = {"/usr/local/bin/suspend-outgoing"},
                                      .dryRun = true}));
}

TEST(NestedSettingsTest, KeysIgnoreCaseLastWinsAndValuesDecode) {
  struct Case {
    const char* text;
    AlertsConfig alerts;
    ActionsConfig actions;
  } cases[] = {
      {R"({"ALERTS": {"Quiet_Minutes": 5, "quiet_minutes": 7}})", {.quietMinutes = 7}, {}},
      {R"({"alerts": {"quiet_minutes": 0}})", {.quietMinutes = 15}, {}},
      {R"({"alerts": {"quiet_minutes": -3}})", {.quietMinutes = 15}, {}},
      {R"({"alerts": {"quiet_minutes": 100000}})", {.quietMinutes = 1440}, {}},
      // A later object replaces an earlier one as a whole, across letter cases.
      {R"({"alerts": {"email_to": ["a@x.example"]}, "Alerts": {"quiet_minutes": 3}})",
       {.quietMinutes = 3},
       {}},
      {R"({"alerts": {"email_to": ["a@x.example"], "EMAIL_TO": null}})", {.quietMinutes = 15}, {}},
      {R"({"alerts": {"webhook_url": "HTTP://h.example/x", "unknown": 1e999}})",
       {.webhookUrl = "HTTP://h.example/x", .quietMinutes = 15},
       {}},
      // Values of actions ignore letter case like their keys.
      {R"({"actions": {"Local_Script": "HOLD", "direct_smtp": "Command", "command": ["/bin/x"]}})",
       {.quietMinutes = 15},
       {.localScript = ActionKind::kHold,
        .directSmtp = ActionKind::kCommand,
        .command = {"/bin/x"}}},
      {R"({"actions": {"dry_run": true, "DRY_RUN": false, "local_relay": null}})",
       {.quietMinutes = 15},
       {.dryRun = false}},
      {R"({"actions": {"authenticated": "hold", "authenticated": "none"}})",
       {.quietMinutes = 15},
       {}},
  };
  for (const Case& c : cases) {
    Result<Config> r = DecodeConfig(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r.value().alerts, c.alerts) << c.text;
    EXPECT_EQ(r.value().actions, c.actions) << c.text;
  }
}

TEST(NestedSettingsTest, WrongTypesAndValuesFailTheLoadWithTheField) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"alerts": []})", "json: cannot unmarshal array into config field alerts of type object"},
      {R"({"actions": "hold"})",
       "json: cannot unmarshal string into config field actions of type object"},
      {R"({"alerts": {"email_to": "a@x.example"}})",
       "json: cannot unmarshal string into config field alerts.email_to of type []string"},
      {R"({"alerts": {"command": ["/bin/x", 1]}})",
       "json: cannot unmarshal number into config field alerts.command of type string"},
      {R"({"alerts": {"quiet_minutes": 1.5}})",
       "json: cannot unmarshal number with a fraction or exponent into config field "
       "alerts.quiet_minutes of type int64"},
      {R"({"alerts": {"quiet_minutes": "15"}})",
       "json: cannot unmarshal string into config field alerts.quiet_minutes of type int64"},
      {R"({"alerts": {"webhook_url": 5}})",
       "json: cannot unmarshal number into config field alerts.webhook_url of type string"},
      {R"({"alerts": {"webhook_url": "ftp://h.example/x"}})",
       "config field alerts.webhook_url: not an http:// or https:// URL"},
      {R"({"alerts": {"command": ["notify"]}})",
       "config field alerts.command: the program must be given by its absolute path"},
      {R"({"alerts": {"email_to": ["a@x.example\nBcc: b@y.example"]}})",
       "config field alerts.email_to: \"a@x.example\nBcc: b@y.example\" is not a plain address"},
      {R"({"actions": {"dry_run": "yes"}})",
       "json: cannot unmarshal string into config field actions.dry_run of type bool"},
      {R"({"actions": {"local_script": true}})",
       "json: cannot unmarshal bool into config field actions.local_script of type string"},
      {R"({"actions": {"local_script": "freeze"}})",
       "config field actions.local_script: unknown action \"freeze\" (none, hold or command)"},
      {R"({"actions": {"direct_smtp": "hold"}})",
       "config field actions.direct_smtp: \"hold\" has no meaning for direct SMTP findings (none "
       "or command)"},
      {R"({"actions": {"local_relay": "command"}})",
       "config field actions.local_relay: \"command\" needs a program in actions.command"},
  };
  for (const Case& c : cases) {
    Result<Config> r = DecodeConfig(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(NestedSettingsTest, NewKeysAreKnownAndAlertChangesNeedARestart) {
  Result<Config> before = DecodeConfig("{}");
  Result<Config> after = DecodeConfig(R"({"Alerts": {"command": ["/bin/true"]}, "actions": {}})");
  ASSERT_TRUE(before.ok() && after.ok());
  EXPECT_TRUE(CheckConfigFile(R"({"Alerts": {}, "actions": {}})", after.value()).empty());
  EXPECT_EQ(CheckConfigFile(R"({"Alerts": {"emial_to": [], "QUIET_MINUTES": 3}})", after.value()),
            std::vector<std::string>{"unknown key \"alerts.emial_to\" is ignored (known there: "
                                     "email_to, webhook_url, command, quiet_minutes)"});
  EXPECT_EQ(DescribeConfigChanges(before.value(), after.value()),
            std::vector<std::string>{"alerts changed (takes effect at the next start)"});
  // Actions apply at the reload; the watched ports at the next start.
  Result<Config> acting =
      DecodeConfig(R"({"actions": {"local_script": "hold"}, "direct_smtp_ports": [25, 587]})");
  ASSERT_TRUE(acting.ok());
  EXPECT_EQ(DescribeConfigChanges(before.value(), acting.value()),
            (std::vector<std::string>{
                "actions changed",
                "direct_smtp_ports [25] -> [25, 587] (takes effect at the next start)"}));
}

// The connection hook: an object of settings, or only its mode as text; a later
// occurrence replaces an earlier one whole; mode changes wait for a start, the rest is
// applied at the reload.
TEST(NestedSettingsTest, DirectSmtpGuard) {
  struct Case {
    const char* text;
    GuardConfig guard;
  };
  const Case cases[] = {
      {"{}", GuardConfig{}},
      {R"({"direct_smtp_guard": null})", GuardConfig{}},
      {R"({"direct_smtp_guard": "Block"})", GuardConfig{.mode = GuardMode::kBlock}},
      {R"({"direct_smtp_guard": {"mode": "detect", "allow_users": ["backup"],
           "Allow_Groups": ["mailers", "relay"], "dry_run": true, "cgroup": "/sys/fs/cgroup/x"}})",
       GuardConfig{.mode = GuardMode::kDetect,
                   .allowUsers = {"backup"},
                   .allowGroups = {"mailers", "relay"},
                   .dryRun = true,
                   .cgroup = "/sys/fs/cgroup/x"}},
      {R"({"direct_smtp_guard": {"mode": "block", "allow_users": ["a"]},
           "DIRECT_SMTP_GUARD": {"mode": "off"}})",
       GuardConfig{}},
  };
  for (const Case& c : cases) {
    Result<Config> r = DecodeConfig(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r.value().guard, c.guard) << c.text;
  }
  const std::pair<const char*, const char*> errors[] = {
      {R"({"direct_smtp_guard": {"mode": "deny"}})",
       "config field direct_smtp_guard.mode: unknown mode \"deny\" (off, detect or block)"},
      {R"({"direct_smtp_guard": true})",
       "json: cannot unmarshal bool into config field direct_smtp_guard of type object or "
       "string"},
      {R"({"direct_smtp_guard": {"cgroup": "sys/fs/cgroup"}})",
       "config field direct_smtp_guard.cgroup: not an absolute path"},
      {R"({"direct_smtp_guard": {"allow_users": "backup"}})",
       "json: cannot unmarshal string into config field direct_smtp_guard.allow_users of type "
       "[]string"},
  };
  for (const auto& [text, error] : errors) {
    Result<Config> r = DecodeConfig(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text(), error) << text;
  }

  Result<Config> off = DecodeConfig("{}");
  Result<Config> block = DecodeConfig(R"({"direct_smtp_guard": "block"})");
  Result<Config> allowing =
      DecodeConfig(R"({"direct_smtp_guard": {"mode": "block", "allow_users": ["backup"]}})");
  ASSERT_TRUE(off.ok() && block.ok() && allowing.ok());
  EXPECT_EQ(DescribeConfigChanges(off.value(), block.value()),
            std::vector<std::string>{"direct_smtp_guard mode off -> block, cgroup \"\" -> \"\" "
                                     "(takes effect at the next start)"});
  EXPECT_EQ(DescribeConfigChanges(block.value(), allowing.value()),
            std::vector<std::string>{"direct_smtp_guard allowed users, groups or dry_run changed "
                                     "(in the loaded hook now, with the watched ports)"});
  EXPECT_TRUE(CheckConfigFile(R"({"direct_smtp_guard": {"mode": "block", "dry_run": false}})",
                              block.value())
                  .empty());
}

}  // namespace
}  // namespace mw
