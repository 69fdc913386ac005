#include "service/cli.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "config/defaults.h"
#include "platform/clock.h"
#include "service/check_command.h"
#include "service/report_command.h"
#include "service/service.h"
#include "service/status_command.h"

#ifndef MW_VERSION
#define MW_VERSION "unknown"
#endif

namespace mw {
namespace {

CommandLine Usage(std::string error) {
  return CommandLine{.command = CommandLine::Command::kUsageError, .error = std::move(error)};
}

void WriteOut(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string UsageText() {
  return "Usage: mailwarden [COMMAND [OPTIONS]]\n"
         "Watches the Exim main log for outgoing mail abuse and stores each finding.\n"
         "\n"
         "Without a command it runs the service in the foreground (as its systemd unit does).\n"
         "\n"
         "Commands:\n"
         "  check [--config FILE]  check the configuration, the Exim log and the database as\n"
         "                         the service would use them; exit status 0 when the service\n"
         "                         would start, 1 when it would not\n"
         "  status                 whether the service runs, and what it follows and counts\n"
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
         "(/usr/share/doc/mailwarden/ when installed as a package).\n";
}

CommandLine ParseCommandLine(int argc, char** argv) {
  if (argc <= 1) return CommandLine{};
  static const struct option kTop[] = {{"help", no_argument, nullptr, 'h'},
                                       {"version", no_argument, nullptr, 'V'},
                                       {nullptr, 0, nullptr, 0}};
  opterr = 0;
  optind = 0;  // 0: glibc starts a fresh scan (the parser may run more than once)
  // '+': stop at the first word that is not an option (the command).
  int c;
  while ((c = ::getopt_long(argc, argv, "+hV", kTop, nullptr)) != -1) {
    if (c == 'h') return CommandLine{.command = CommandLine::Command::kHelp};
    if (c == 'V') return CommandLine{.command = CommandLine::Command::kVersion};
    return Usage(std::string("unknown option ") + argv[optind - 1]);
  }
  if (optind >= argc) return Usage("no command given");
  const std::string_view command = argv[optind];
  // The command's own options, parsed from its name on.
  const int sub_argc = argc - optind;
  char** sub_argv = argv + optind;
  optind = 0;  // 0: glibc starts a fresh scan (the parser may run more than once)
  if (command == "check") {
    static const struct option kCheck[] = {{"config", required_argument, nullptr, 'c'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
    CommandLine cl{.command = CommandLine::Command::kCheck};
    while ((c = ::getopt_long(sub_argc, sub_argv, "+c:h", kCheck, nullptr)) != -1) {
      if (c == 'c') {
        cl.configPath = optarg;
      } else if (c == 'h') {
        return CommandLine{.command = CommandLine::Command::kHelp};
      } else if (c == ':' || (c == '?' && optopt == 'c')) {
        return Usage("check: --config needs a file");
      } else {
        return Usage(std::string("check: unknown option ") + sub_argv[optind - 1]);
      }
    }
    if (optind < sub_argc) return Usage(std::string("check: unexpected ") + sub_argv[optind]);
    if (cl.configPath.empty() && optind > 1) return Usage("check: --config needs a file");
    return cl;
  }
  if (command == "status") {
    static const struct option kStatus[] = {{"help", no_argument, nullptr, 'h'},
                                            {nullptr, 0, nullptr, 0}};
    while ((c = ::getopt_long(sub_argc, sub_argv, "+h", kStatus, nullptr)) != -1) {
      if (c == 'h') return CommandLine{.command = CommandLine::Command::kHelp};
      return Usage(std::string("status: unknown option ") + sub_argv[optind - 1]);
    }
    if (optind < sub_argc) return Usage(std::string("status: unexpected ") + sub_argv[optind]);
    return CommandLine{.command = CommandLine::Command::kStatus};
  }
  if (command == "report") {
    static const struct option kReport[] = {{"html", required_argument, nullptr, 'o'},
                                            {"since", required_argument, nullptr, 's'},
                                            {"db", required_argument, nullptr, 'd'},
                                            {"help", no_argument, nullptr, 'h'},
                                            {nullptr, 0, nullptr, 0}};
    CommandLine cl{.command = CommandLine::Command::kReport};
    while ((c = ::getopt_long(sub_argc, sub_argv, "+:o:s:d:h", kReport, nullptr)) != -1) {
      if (c == 'o') {
        cl.htmlPath = optarg;
      } else if (c == 's') {
        cl.since = optarg;
      } else if (c == 'd') {
        cl.dbPath = optarg;
      } else if (c == 'h') {
        return CommandLine{.command = CommandLine::Command::kHelp};
      } else if (c == ':') {
        return Usage(std::string("report: ") + sub_argv[optind - 1] + " needs a value");
      } else {
        return Usage(std::string("report: unknown option ") + sub_argv[optind - 1]);
      }
    }
    if (optind < sub_argc) return Usage(std::string("report: unexpected ") + sub_argv[optind]);
    if (cl.htmlPath.empty()) return Usage("report: --html FILE is required");
    if (cl.since.empty()) return Usage("report: --since needs a value");
    return cl;
  }
  return Usage("unknown command " + std::string(command));
}

int RunMain(int argc, char** argv) {
  const CommandLine cl = ParseCommandLine(argc, argv);
  switch (cl.command) {
    case CommandLine::Command::kService:
      return RunService();
    case CommandLine::Command::kHelp:
      WriteOut(1, UsageText());
      return 0;
    case CommandLine::Command::kVersion:
      WriteOut(1, "mailwarden " MW_VERSION "\n");
      return 0;
    case CommandLine::Command::kUsageError:
      WriteOut(2, "mailwarden: " + cl.error + "\nTry 'mailwarden --help'.\n");
      return 2;
    case CommandLine::Command::kCheck: {
      CheckPaths paths;
      if (!cl.configPath.empty()) paths.config = cl.configPath;
      CheckReport report = RunCheck(paths);
      WriteOut(1, report.text);
      return report.status;
    }
    case CommandLine::Command::kReport: {
      ReportOptions options{.htmlPath = cl.htmlPath, .since = cl.since, .dbPath = cl.dbPath};
      if (options.dbPath.empty()) options.dbPath = std::string(kEventDbPath);
      const ReportOutcome outcome = RunReport(options, SystemClock().WallNow());
      WriteOut(1, outcome.out);
      if (!outcome.err.empty()) WriteOut(2, "mailwarden: report: " + outcome.err);
      return outcome.status;
    }
    case CommandLine::Command::kStatus: {
      StatusReport report = RunStatus();
      WriteOut(1, report.text);
      return report.status;
    }
  }
  return 2;
}

}  // namespace mw
