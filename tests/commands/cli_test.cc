/*
 * Checks how the program's arguments become a CommandLine and what the help text says. Parse
 * builds an argv like the one main gets and passes it to ParseCommandLine; the tests then read the
 * command and its options from the result. A usage error comes back the same way, as kUsageError
 * with a message, so a bad command line can be tested without ending the process. Messages and
 * help are compared whole, so a change of wording has to be made here too.
 */
#include "commands/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mw {
namespace {

CommandLine Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "mailwarden");
  // Filled after the insert above, which may move the strings. The pointers lead into `args`,
  // which is gone when Parse returns, so the CommandLine must hold copies of what it keeps.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // argv ends in a null pointer, as for main, and the count passed on leaves it out.
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(args.size()), argv.data());
}

TEST(ParseCommandLineTest, Table) {
  using C = CommandLine::Command;
  // `config` is the path given to `check`, in any of its three spellings: "--config FILE",
  // "--config=FILE" and "-c FILE". Nothing after the "=" counts as a missing file. --help after a
  // command wins over the command, and unit-generator takes one directory or three, so none and
  // four are refused.
  struct Case {
    std::vector<std::string> args;
    C command;
    std::string config;
    std::string error;
  } cases[] = {
      {{}, C::kService, "", ""},
      {{"--help"}, C::kHelp, "", ""},
      {{"-h"}, C::kHelp, "", ""},
      {{"--version"}, C::kVersion, "", ""},
      {{"-V"}, C::kVersion, "", ""},
      {{"check"}, C::kCheck, "", ""},
      {{"check", "--config", "/tmp/c.json"}, C::kCheck, "/tmp/c.json", ""},
      {{"check", "--config=/tmp/c.json"}, C::kCheck, "/tmp/c.json", ""},
      {{"check", "-c", "/tmp/c.json"}, C::kCheck, "/tmp/c.json", ""},
      {{"check", "--help"}, C::kHelp, "", ""},
      {{"status"}, C::kStatus, "", ""},
      {{"exim-helper"}, C::kEximHelper, "", ""},  // run by its unit; not in --help
      {{"--bogus"}, C::kUsageError, "", "unknown option --bogus"},
      {{"run"}, C::kUsageError, "", "unknown command run"},
      {{"check", "--config"}, C::kUsageError, "", "check: --config needs a file"},
      {{"check", "--config="}, C::kUsageError, "", "check: --config needs a file"},
      {{"check", "extra"}, C::kUsageError, "", "check: unexpected extra"},
      {{"check", "--verbose"}, C::kUsageError, "", "check: unknown option --verbose"},
      {{"status", "now"}, C::kUsageError, "", "status: unexpected now"},
      {{"exim-helper", "--listen"}, C::kUsageError, "", "exim-helper: unexpected --listen"},
      {{"unit-generator", "/run/g", "/run/e", "/run/l"}, C::kUnitGenerator, "", ""},
      {{"unit-generator"},
       C::kUsageError,
       "",
       "unit-generator: needs NORMAL-DIR [EARLY-DIR LATE-DIR]"},
      {{"unit-generator", "a", "b", "c", "d"},
       C::kUsageError,
       "",
       "unit-generator: needs NORMAL-DIR [EARLY-DIR LATE-DIR]"},
      {{""}, C::kUsageError, "", "unknown command "},
  };
  for (const Case& c : cases) {
    // The brackets keep an empty argument visible: {""} is named "[]", while no arguments at all
    // give an empty name.
    std::string name;
    for (const std::string& a : c.args) name += "[" + a + "]";
    const CommandLine cl = Parse(c.args);
    EXPECT_EQ(cl.command, c.command) << name;
    EXPECT_EQ(cl.configPath, c.config) << name;
    EXPECT_EQ(cl.error, c.error) << name;
  }
}

// systemd calls a generator with three directories; the first is kept and the other two are
// accepted without effect. The command is for systemd to call, so the help leaves it out.
TEST(ParseCommandLineTest, UnitGeneratorWritesOnlyTheNormalDirectory) {
  EXPECT_EQ(Parse({"unit-generator", "/run/g", "/run/e", "/run/l"}).generatorDir, "/run/g");
  EXPECT_EQ(Parse({"unit-generator", "/run/g"}).generatorDir, "/run/g");
  EXPECT_EQ(UsageText().find("unit-generator"), std::string::npos);
}

TEST(ParseCommandLineTest, ReplayAndFindings) {
  using C = CommandLine::Command;
  // Options may stand between the files: "json" is taken as the value of --format, and the two
  // logs are kept in the order given, which matters because replay wants the oldest first.
  const CommandLine replay = Parse({"replay", "a.log", "--format", "json", "b.log.gz", "-c", "x"});
  EXPECT_EQ(replay.command, C::kReplay);
  EXPECT_EQ(replay.replay.files, (std::vector<std::string>{"a.log", "b.log.gz"}));
  EXPECT_EQ(replay.replay.configPath, "x");
  EXPECT_EQ(replay.replay.format, ReplayFormat::kJson);
  EXPECT_EQ(replay.replay.input, ReplayInput::kEximLog);
  EXPECT_EQ(Parse({"replay", "mail.log", "--syslog"}).replay.input, ReplayInput::kSyslog);

  // Both "--since 7d" and "--sender=bob" are accepted, and a value with a space is one argument. A
  // limit of 0 means all findings, so it must come through as 0 and not be replaced by the
  // default, which applies when --limit is absent.
  const CommandLine findings =
      Parse({"findings", "--since", "7d", "--sender=bob", "--source", "Local relay", "--limit", "0",
             "--format", "csv", "--db", "/tmp/e.db"});
  EXPECT_EQ(findings.command, C::kFindings);
  EXPECT_EQ(findings.findings.since, "7d");
  EXPECT_EQ(findings.findings.sender, "bob");
  EXPECT_EQ(findings.findings.source, "Local relay");
  EXPECT_EQ(findings.findings.limit, 0);
  EXPECT_EQ(findings.findings.format, FindingsFormat::kCsv);
  EXPECT_EQ(findings.findings.dbPath, "/tmp/e.db");
  EXPECT_EQ(Parse({"findings"}).findings.limit, kDefaultFindingsLimit);

  // "-1" after --limit is read as its value and refused as a number, not reported as an unknown
  // option. A message names the offending value, and a stray word and an unknown option are worded
  // differently.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } errors[] = {
      {{"replay"}, "replay: no log file given"},
      {{"replay", "a.log", "--format", "xml"}, "replay: --format is text or json, not xml"},
      {{"replay", "a.log", "--config"}, "replay: --config needs a value"},
      {{"replay", "a.log", "--tail"}, "replay: unknown option --tail"},
      {{"findings", "--limit", "-1"}, "findings: --limit is a whole number (0: all), not -1"},
      {{"findings", "--limit", "ten"}, "findings: --limit is a whole number (0: all), not ten"},
      {{"findings", "--format", "html"}, "findings: --format is table, json or csv, not html"},
      {{"findings", "--since"}, "findings: --since needs a value"},
      {{"findings", "bob"}, "findings: unexpected bob"},
  };
  for (const auto& e : errors) {
    const CommandLine cl = Parse(e.args);
    EXPECT_EQ(cl.command, C::kUsageError) << e.error;
    EXPECT_EQ(cl.error, e.error);
  }
}

TEST(ParseCommandLineTest, ReportOptions) {
  using C = CommandLine::Command;
  CommandLine cl = Parse({"report", "--html", "/tmp/r.html", "--since", "2d", "--db", "/x.db"});
  EXPECT_EQ(cl.command, C::kReport);
  EXPECT_EQ(cl.htmlPath, "/tmp/r.html");
  EXPECT_EQ(cl.since, "2d");
  EXPECT_EQ(cl.dbPath, "/x.db");
  // The whole CommandLine is replaced, so nothing from the first parse remains: `since` is back at
  // the default of 7d that the help states, and `dbPath` is empty because no --db was given.
  cl = Parse({"report", "--html=/tmp/r.html"});
  EXPECT_EQ(cl.command, C::kReport);
  EXPECT_EQ(cl.since, "7d");
  EXPECT_EQ(cl.dbPath, "");
  // Leaving out --html and giving it without a value are different errors. An empty value, as in
  // "--since=", counts as missing.
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"report"}, "report: --html FILE is required"},
      {{"report", "--html"}, "report: --html needs a value"},
      {{"report", "--html", "r.html", "--since"}, "report: --since needs a value"},
      {{"report", "--html", "r.html", "--since="}, "report: --since needs a value"},
      {{"report", "--html", "r.html", "extra"}, "report: unexpected extra"},
      {{"report", "--html", "r.html", "--csv"}, "report: unknown option --csv"},
  };
  for (const auto& [args, error] : errors) {
    cl = Parse(args);
    EXPECT_EQ(cl.command, C::kUsageError) << error;
    EXPECT_EQ(cl.error, error);
  }
}

// --help is assembled from the table of commands: each synopsis on its own line when it
// reaches the help's column, every line of help in that column.
TEST(UsageTextTest, EveryCommandInItsColumns) {
  // The help column starts after 25 characters. "  check [--config FILE]" takes 23, which leaves
  // room for two spaces, so its help begins on the same line; the longer synopsis of `replay`
  // pushes its help to the next. The second synopsis line of `findings` is indented by 11, to
  // stand under its first option.
  EXPECT_EQ(UsageText(),
            "Usage: mailwarden [COMMAND [OPTIONS]]\n"
            "Watches the Exim main log for outgoing mail abuse and stores each finding.\n"
            "\n"
            "Without a command it runs the service in the foreground (as its systemd unit does).\n"
            "\n"
            "Commands:\n"
            "  check [--config FILE]  check the configuration, the Exim log and the database as\n"
            "                         the service would use them; exit status 0 when the service\n"
            "                         would start, 1 when it would not\n"
            "  status                 whether the service runs, and what it follows and counts\n"
            "  replay FILE... [--config FILE] [--format text|json] [--syslog]\n"
            "                         runs old Exim logs (plain or .gz, oldest first) through the\n"
            "                         rules on the logs' own time and prints the findings that\n"
            "                         would have been made, then a summary; writes nothing else\n"
            "                         (--syslog: the files are syslog files such as\n"
            "                         /var/log/mail.log, of which Exim's lines are read)\n"
            "  findings [--since 1h|DATE] [--sender TEXT] [--source CLASS] [--limit N]\n"
            "           [--account NAME] [--format table|json|csv] [--db FILE]\n"
            "                         prints stored findings, oldest first: the newest N (100;\n"
            "                         0: all) since a time, whose sender, directory or login\n"
            "                         holds TEXT, of one source class, about one account\n"
            "  report --html FILE [--since SPAN|DATE] [--db PATH]\n"
            "                         write an HTML report of the findings (charts and tables,\n"
            "                         one self-contained file, mode 0640) from the event\n"
            "                         database, read-only; SPAN is 30m, 12h, 7d (default), 2w;\n"
            "                         DATE is YYYY-MM-DD[ HH:MM[:SS]] in local time\n"
            "\n"
            "Options:\n"
            "  -h, --help             show this help and exit\n"
            "  -V, --version          show the version and exit\n"
            "\n"
            "Exit status 2: a usage error. Documentation: README.md and docs/admin.md\n"
            "(/usr/share/doc/mailwarden/ when installed as a package).\n");
}

}  // namespace
}  // namespace mw
