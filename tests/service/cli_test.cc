/*
 * Feeds argument lists to ParseCommandLine and compares the fields of the returned CommandLine
 * with what each list should give. Parse builds the argc/argv pair that main would receive, so the
 * tables list only what a user types after the program name. The first test covers the choice of
 * command and the wording of usage errors, and the second covers the options of report.
 */
#include "service/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mw {
namespace {

// Takes the list by value because it adds an element and hands out mutable pointers into the
// strings. Those pointers are valid only while args lives, which covers the parsing call.
CommandLine Parse(std::vector<std::string> args) {
  // Must come before the pointers are collected: inserting shifts or reallocates the strings,
  // which would leave earlier pointers stale.
  args.insert(args.begin(), "mailwarden");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // The terminating null is not counted in argc, which comes from args: {"check"} gives argc 2 and
  // three argv entries.
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(args.size()), argv.data());
}

TEST(ParseCommandLineTest, Table) {
  using C = CommandLine::Command;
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
      {{"--bogus"}, C::kUsageError, "", "unknown option --bogus"},
      {{"run"}, C::kUsageError, "", "unknown command run"},
      {{"check", "--config"}, C::kUsageError, "", "check: --config needs a file"},
      {{"check", "--config="}, C::kUsageError, "", "check: --config needs a file"},
      {{"check", "extra"}, C::kUsageError, "", "check: unexpected extra"},
      {{"check", "--verbose"}, C::kUsageError, "", "check: unknown option --verbose"},
      {{"status", "now"}, C::kUsageError, "", "status: unexpected now"},
      {{""}, C::kUsageError, "", "unknown command "},
  };
  for (const Case& c : cases) {
    std::string name;
    // The brackets keep an empty argument visible in a failure message: {""} is shown as [], while
    // no arguments at all show nothing.
    for (const std::string& a : c.args) name += "[" + a + "]";
    const CommandLine cl = Parse(c.args);
    EXPECT_EQ(cl.command, c.command) << name;
    EXPECT_EQ(cl.configPath, c.config) << name;
    EXPECT_EQ(cl.error, c.error) << name;
  }
}

TEST(ParseCommandLineTest, ReportOptions) {
  using C = CommandLine::Command;
  CommandLine cl = Parse({"report", "--html", "/tmp/r.html", "--since", "2d", "--db", "/x.db"});
  EXPECT_EQ(cl.command, C::kReport);
  EXPECT_EQ(cl.htmlPath, "/tmp/r.html");
  EXPECT_EQ(cl.since, "2d");
  EXPECT_EQ(cl.dbPath, "/x.db");
  cl = Parse({"report", "--html=/tmp/r.html"});
  EXPECT_EQ(cl.command, C::kReport);
  // With --since left out the period falls back to 7d, whereas an empty --since= is rejected in
  // the table below.
  EXPECT_EQ(cl.since, "7d");
  EXPECT_EQ(cl.dbPath, "");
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

}  // namespace
}  // namespace mw
