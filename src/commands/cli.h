// The command line. Without arguments the binary is the service; with them it is one of
// the administrator's commands, which never start a service.
#pragma once

#include <string>
#include <vector>

#include "commands/findings_command.h"
#include "commands/replay_command.h"

namespace mw {

struct CommandLine {
  enum class Command {
    kService,
    kHelp,
    kVersion,
    kCheck,
    kStatus,
    kReplay,
    kFindings,
    kReport,
    kEximHelper,
    kUnitGenerator,
    kUsageError
  };
  Command command = Command::kService;
  std::string configPath;    // check --config; empty: the service's own
  std::string error;         // kUsageError: what was wrong
  ReplayOptions replay;      // kReplay
  FindingsOptions findings;  // kFindings
  // report: the HTML file to write, the span or date it starts at, the database read
  std::string htmlPath;
  std::string since = "7d";
  std::string dbPath;        // empty: the service's own
  std::string generatorDir;  // unit-generator: systemd's normal output directory
};

CommandLine ParseCommandLine(int argc, char** argv);

// The text of --help.
std::string UsageText();

// Runs what the command line asks for and returns the exit status.
int RunMain(int argc, char** argv);

}  // namespace mw
