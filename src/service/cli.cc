/*
 * Turns the program's arguments into a CommandLine value and then acts on it. Parsing runs in two
 * rounds of getopt_long: the first handles the options before the command, the second starts again
 * at the command's name with that command's own options. Mistakes are not printed while parsing
 * but returned as a usage-error command, so output and exit statuses are settled in RunMain. The
 * parser uses getopt's global variables, so it must not run in two threads at once.
 */
#include "service/cli.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/defaults.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "service/check_command.h"
#include "service/report_command.h"
#include "service/service.h"
#include "service/status_command.h"

#ifndef MW_VERSION
// Has to be a string literal, because RunMain joins it to its neighbours at compile time.
#define MW_VERSION "unknown"
#endif

namespace mw {
namespace {

// Packs a message as a command of its own; RunMain prints it to standard error and exits with 2.
CommandLine Usage(std::string error) {
  return CommandLine{.command = CommandLine::Command::kUsageError, .error = std::move(error)};
}

}  // namespace

// Keep this in step with the option tables in ParseCommandLine, which do not generate it.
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
         "  replay FILE... [--config FILE] [--format text|json] [--syslog]\n"
         "                         runs old Exim logs (plain or .gz, oldest first) through the\n"
         "                         rules on the logs' own time and prints the findings that\n"
         "                         would have been made, then a summary; writes nothing else\n"
         "                         (--syslog: the files are syslog files such as\n"
         "                         /var/log/mail.log, of which Exim's lines are read)\n"
         "  findings [--since 1h|DATE] [--sender TEXT] [--source CLASS] [--limit N]\n"
         "           [--format table|json|csv] [--db FILE]\n"
         "                         prints stored findings, oldest first: the newest N (100;\n"
         "                         0: all) since a time, whose sender, directory or login\n"
         "                         holds TEXT, of one source class\n"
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
  // Without arguments the defaults of CommandLine stand, its command included.
  if (argc <= 1) return CommandLine{};
  // The last field is what getopt_long returns, so a long option and its short letter end up in
  // the same branch.
  static const struct option kTop[] = {{"help", no_argument, nullptr, 'h'},
                                       {"version", no_argument, nullptr, 'V'},
                                       {nullptr, 0, nullptr, 0}};
  // Keeps getopt from printing messages of its own; errors are reported through Usage instead.
  opterr = 0;
  optind = 0;  // 0: glibc starts a fresh scan (the parser may run more than once)
  // '+': stop at the first word that is not an option (the command).
  int c;
  while ((c = ::getopt_long(argc, argv, "+hV", kTop, nullptr)) != -1) {
    if (c == 'h') return CommandLine{.command = CommandLine::Command::kHelp};
    if (c == 'V') return CommandLine{.command = CommandLine::Command::kVersion};
    return Usage(std::string("unknown option ") + argv[optind - 1]);
  }
  // Reached with words that hold no command, such as a lone "--".
  if (optind >= argc) return Usage("no command given");
  const std::string_view command = argv[optind];
  // The command's own options, parsed from its name on.
  const int sub_argc = argc - optind;
  // The command's name takes the place of the program name, which getopt skips. "mailwarden check
  // --config f" leaves a count of 3: "check", "--config", "f".
  char** sub_argv = argv + optind;
  optind = 0;  // 0: glibc starts a fresh scan (the parser may run more than once)
  if (command == "check") {
    static const struct option kCheck[] = {{"config", required_argument, nullptr, 'c'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
    CommandLine cl{.command = CommandLine::Command::kCheck};
    // There is no ':' after the '+', so a missing value comes back as '?' with 'c' in `optopt`;
    // that tells it apart from an unknown option.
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
    // The scan stops at the first word that is not an option, and check takes no such words.
    if (optind < sub_argc) return Usage(std::string("check: unexpected ") + sub_argv[optind]);
    // `optind` is still 1 if nothing was scanned, and then the path may be empty. After
    // "--config=" it is 2 with an empty path, which is refused.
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
  if (command == "replay") {
    static const struct option kReplay[] = {{"config", required_argument, nullptr, 'c'},
                                            {"format", required_argument, nullptr, 'f'},
                                            {"syslog", no_argument, nullptr, 's'},
                                            {"help", no_argument, nullptr, 'h'},
                                            {nullptr, 0, nullptr, 0}};
    // In the option string below, the leading ':' makes a missing value come back as ':' rather
    // than '?', so the two mistakes get different messages.
    CommandLine cl{.command = CommandLine::Command::kReplay};
    // No '+': options may follow the files.
    while ((c = ::getopt_long(sub_argc, sub_argv, ":c:f:h", kReplay, nullptr)) != -1) {
      if (c == 'h') return CommandLine{.command = CommandLine::Command::kHelp};
      if (c == 's') {
        cl.replay.input = ReplayInput::kSyslog;
        continue;
      }
      if (c == ':') return Usage(std::string("replay: ") + sub_argv[optind - 1] + " needs a value");
      if (c == '?') return Usage(std::string("replay: unknown option ") + sub_argv[optind - 1]);
      // Only the two options that require a value get this far, so `optarg` is set.
      const std::string value = optarg;
      // getopt accepts "--format=" as having a value, so an empty one has to be caught here.
      if (value.empty())
        return Usage(std::string("replay: ") + (c == 'c' ? "--config" : "--format") +
                     " needs a value");
      // What is not 'c' must be 'f' by now, so the remaining branches compare format names.
      if (c == 'c') {
        cl.replay.configPath = value;
      } else if (value == "text") {
        cl.replay.format = ReplayFormat::kText;
      } else if (value == "json") {
        cl.replay.format = ReplayFormat::kJson;
      } else {
        return Usage("replay: --format is text or json, not " + value);
      }
    }
    // getopt_long has moved the file names behind the options and kept their order: "replay a.log
    // --format json b.log" leaves a.log and b.log here. The order matters because the logs are to
    // be given oldest first.
    for (int i = optind; i < sub_argc; ++i) cl.replay.files.emplace_back(sub_argv[i]);
    if (cl.replay.files.empty()) return Usage("replay: no log file given");
    return cl;
  }
  if (command == "findings") {
    // The letters are only return values here: the option string below lists just 'h', so "-s" is
    // an unknown option while "--since" works.
    static const struct option kFindings[] = {
        {"since", required_argument, nullptr, 's'},  {"sender", required_argument, nullptr, 'e'},
        {"source", required_argument, nullptr, 'o'}, {"limit", required_argument, nullptr, 'n'},
        {"format", required_argument, nullptr, 'f'}, {"db", required_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
    CommandLine cl{.command = CommandLine::Command::kFindings};
    while ((c = ::getopt_long(sub_argc, sub_argv, ":h", kFindings, nullptr)) != -1) {
      if (c == 'h') return CommandLine{.command = CommandLine::Command::kHelp};
      if (c == ':') {
        return Usage(std::string("findings: ") + sub_argv[optind - 1] + " needs a value");
      }
      if (c == '?') return Usage(std::string("findings: unknown option ") + sub_argv[optind - 1]);
      // Help and both error codes have returned above, and the options left all require a value,
      // so `optarg` is set.
      const std::string value = optarg;
      switch (c) {
        case 's':
          // Since, sender and source are taken as given, even when empty; only the database path,
          // limit and format are checked while parsing.
          cl.findings.since = value;
          break;
        case 'e':
          cl.findings.sender = value;
          break;
        case 'o':
          cl.findings.source = value;
          break;
        case 'd':
          if (value.empty()) return Usage("findings: --db needs a file");
          cl.findings.dbPath = value;
          break;
        case 'n': {
          char* end = nullptr;
          // strtoll reports overflow through `errno` and does not clear it on success, so an old
          // value must be removed first.
          errno = 0;
          const long long n = std::strtoll(value.c_str(), &end, 10);
          // `end` points to the first character not used: "12x" stops at "x" and is refused, as
          // are "-1" and a number too large for long long. Empty text needs its own test, since it
          // would otherwise pass as 0, which means all.
          if (value.empty() || *end != '\0' || errno != 0 || n < 0) {
            return Usage("findings: --limit is a whole number (0: all), not " + value);
          }
          cl.findings.limit = n;
          break;
        }
        case 'f':
          if (value == "table") {
            cl.findings.format = FindingsFormat::kTable;
          } else if (value == "json") {
            cl.findings.format = FindingsFormat::kJson;
          } else if (value == "csv") {
            cl.findings.format = FindingsFormat::kCsv;
          } else {
            return Usage("findings: --format is table, json or csv, not " + value);
          }
          break;
        default:
          return Usage("findings: unknown option");
      }
    }
    // Options may stand on either side of a stray word, as getopt_long moves such words to the
    // end; the first of them is named here.
    if (optind < sub_argc) return Usage(std::string("findings: unexpected ") + sub_argv[optind]);
    return cl;
  }
  if (command == "report") {
    static const struct option kReport[] = {{"html", required_argument, nullptr, 'o'},
                                            {"since", required_argument, nullptr, 's'},
                                            {"db", required_argument, nullptr, 'd'},
                                            {"help", no_argument, nullptr, 'h'},
                                            {nullptr, 0, nullptr, 0}};
    CommandLine cl{.command = CommandLine::Command::kReport};
    // '+' stops at the first word that is not an option, and the ':' after it gives missing values
    // a code of their own. Unlike in findings, the short letters are listed, so "-o FILE" works
    // like "--html FILE".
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
    // Covers both a missing option and an empty value as in "--html=".
    if (cl.htmlPath.empty()) return Usage("report: --html FILE is required");
    // "--since=" would replace the default with empty text, so it is refused here.
    if (cl.since.empty()) return Usage("report: --since needs a value");
    return cl;
  }
  return Usage("unknown command " + std::string(command));
}

// Each command's result becomes the process's exit status. The descriptors 1 and 2 are standard
// output and standard error.
int RunMain(int argc, char** argv) {
  const CommandLine cl = ParseCommandLine(argc, argv);
  switch (cl.command) {
    case CommandLine::Command::kService:
      return RunService();
    case CommandLine::Command::kHelp:
      WriteAll(1, UsageText());
      return 0;
    case CommandLine::Command::kVersion:
      WriteAll(1, "mailwarden " MW_VERSION "\n");
      return 0;
    case CommandLine::Command::kUsageError:
      // Goes to standard error, so that a script reading the output does not take the message for
      // data.
      WriteAll(2, "mailwarden: " + cl.error + "\nTry 'mailwarden --help'.\n");
      return 2;
    case CommandLine::Command::kCheck: {
      CheckPaths paths;
      // Without --config the path that CheckPaths starts with stays in place.
      if (!cl.configPath.empty()) paths.config = cl.configPath;
      CheckReport report = RunCheck(paths);
      WriteAll(1, report.text);
      return report.status;
    }
    case CommandLine::Command::kReplay:
      return RunReplay(cl.replay, 1, 2);
    case CommandLine::Command::kFindings: {
      // The table width is taken from the terminal if it is known, then from COLUMNS, then set to
      // 80. atoi gives 0 for text that is not a number, so COLUMNS=120 gives 120 but COLUMNS=abc
      // ends at 80.
      int columns = TerminalColumns(1);
      if (columns <= 0) {
        const char* env = std::getenv("COLUMNS");
        columns = env != nullptr ? std::atoi(env) : 0;
      }
      if (columns <= 0) columns = 80;
      return RunFindings(cl.findings, SystemClock().WallNow(), columns, 1, 2);
    }
    case CommandLine::Command::kReport: {
      ReportOptions options{.htmlPath = cl.htmlPath, .since = cl.since, .dbPath = cl.dbPath};
      // The parser leaves the path empty when --db is not given, and the default is filled in only
      // here.
      if (options.dbPath.empty()) options.dbPath = std::string(kEventDbPath);
      const ReportOutcome outcome = RunReport(options, SystemClock().WallNow());
      WriteAll(1, outcome.out);
      // Output and error text are written independently of each other; the exit status comes from
      // the outcome and not from which text is present.
      if (!outcome.err.empty()) WriteAll(2, "mailwarden: report: " + outcome.err);
      return outcome.status;
    }
    case CommandLine::Command::kStatus: {
      StatusReport report = RunStatus();
      WriteAll(1, report.text);
      return report.status;
    }
  }
  // Reached only if `command` holds a value without a case above; it ends like a usage error.
  return 2;
}

}  // namespace mw
