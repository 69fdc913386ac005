/*
 * Turns the program's arguments into an exit status in two stages. ParseCommandLine reads the
 * options before the command, finds the command's entry in kCommands and hands the rest of argv to
 * that entry's parser, which returns a CommandLine. RunMain then deals with the service, help,
 * version and usage errors itself and passes other commands to the entry's run function. Parsers
 * print nothing: a bad argument comes back as a CommandLine carrying an error, which RunMain
 * writes to standard error with status 2. The parsers built on getopt_long share its process-wide
 * state (optind, optarg, opterr), so they rely on ParseCommandLine to set it before they start.
 */
#include "commands/cli.h"

#include <getopt.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "alerts/channels.h"
#include "commands/check_command.h"
#include "commands/report_command.h"
#include "commands/status_command.h"
#include "commands/unit_generator_command.h"
#include "config/defaults.h"
#include "eximhelper/helper_protocol.h"
#include "eximhelper/helper_server.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/connect_hook.h"
#include "platform/executables.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/unix_socket.h"
#include "service/daemon.h"

#ifndef MW_VERSION
// Has to be a quoted string literal when the build defines it, because RunMain joins it to its
// neighbours by literal concatenation.
#define MW_VERSION "unknown"
#endif

namespace mw {
namespace {

using Command = CommandLine::Command;

// The error carries neither the program's name nor a final newline, since RunMain adds both along
// with the hint to try --help.
CommandLine Usage(std::string error) {
  return CommandLine{.command = Command::kUsageError, .error = std::move(error)};
}

// Builds a fresh CommandLine, so values parsed before --help are dropped: "check --config x
// --help" just shows the help.
CommandLine Help() { return CommandLine{.command = Command::kHelp}; }

// Each command's options are parsed from its name on: argv[0] is the command's name.
// getopt_long is started afresh each time (optind 0), so a parse may run more than once.

CommandLine ParseCheck(int argc, char** argv) {
  // Parses with a leading '+', so the scan stops at the first word that is not an option, and that
  // word is then reported as unexpected. The option string has no ':' after the '+', which is why
  // a missing value arrives differently here than in the replay, findings and report parsers.
  static const struct option kOptions[] = {{"config", required_argument, nullptr, 'c'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
  CommandLine cl{.command = Command::kCheck};
  int c;
  while ((c = ::getopt_long(argc, argv, "+c:h", kOptions, nullptr)) != -1) {
    if (c == 'c') {
      cl.configPath = optarg;
    } else if (c == 'h') {
      // Options are taken in order, so a bad option ahead of --help still gives a usage error.
      return Help();
    } else if (c == ':' || (c == '?' && optopt == 'c')) {
      return Usage("check: --config needs a file");
    } else {
      return Usage(std::string("check: unknown option ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return Usage(std::string("check: unexpected ") + argv[optind]);
  // Catches an empty value: for "check --config ''" configPath is still empty but optind has moved
  // to 3. A bare "check" leaves optind at 1 and goes on with the default path.
  if (cl.configPath.empty() && optind > 1) return Usage("check: --config needs a file");
  return cl;
}

// Takes no option but help, so the loop body returns on its first pass whatever it meets.
CommandLine ParseStatus(int argc, char** argv) {
  static const struct option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = ::getopt_long(argc, argv, "+h", kOptions, nullptr)) != -1) {
    if (c == 'h') return Help();
    return Usage(std::string("status: unknown option ") + argv[optind - 1]);
  }
  if (optind < argc) return Usage(std::string("status: unexpected ") + argv[optind]);
  return CommandLine{.command = Command::kStatus};
}

CommandLine ParseReplay(int argc, char** argv) {
  static const struct option kOptions[] = {{"config", required_argument, nullptr, 'c'},
                                           {"format", required_argument, nullptr, 'f'},
                                           {"syslog", no_argument, nullptr, 's'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
  CommandLine cl{.command = Command::kReplay};
  int c;
  // No '+': options may follow the files.
  while ((c = ::getopt_long(argc, argv, ":c:f:h", kOptions, nullptr)) != -1) {
    if (c == 'h') return Help();
    if (c == 's') {
      cl.replay.input = ReplayInput::kSyslog;
      continue;
    }
    if (c == ':') return Usage(std::string("replay: ") + argv[optind - 1] + " needs a value");
    if (c == '?') return Usage(std::string("replay: unknown option ") + argv[optind - 1]);
    // optarg is set here: h, s and both error codes were dealt with above, and the two options
    // left require an argument.
    const std::string value = optarg;
    // getopt_long accepts "--config=" as an option with an empty value, so emptiness has to be
    // tested apart from the ':' case.
    if (value.empty()) {
      return Usage(std::string("replay: ") + (c == 'c' ? "--config" : "--format") +
                   " needs a value");
    }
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
  // The scan has moved the words that are not options behind the options, keeping their order, so
  // the files are collected as typed. The help asks for oldest first, and nothing here sorts them.
  for (int i = optind; i < argc; ++i) cl.replay.files.emplace_back(argv[i]);
  if (cl.replay.files.empty()) return Usage("replay: no log file given");
  return cl;
}

// The letters in the option table are only codes for the switch, since the option string ":h"
// gives a short form to help alone: "-s" is an unknown option. A repeated option overwrites the
// earlier value. Empty --account, --db, --limit and --format values are refused here, while empty
// --since, --sender and --source values are passed on as they are.
CommandLine ParseFindings(int argc, char** argv) {
  static const struct option kOptions[] = {{"since", required_argument, nullptr, 's'},
                                           {"sender", required_argument, nullptr, 'e'},
                                           {"source", required_argument, nullptr, 'o'},
                                           {"limit", required_argument, nullptr, 'n'},
                                           {"format", required_argument, nullptr, 'f'},
                                           {"db", required_argument, nullptr, 'd'},
                                           {"account", required_argument, nullptr, 'a'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
  CommandLine cl{.command = Command::kFindings};
  int c;
  while ((c = ::getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
    if (c == 'h') return Help();
    if (c == ':') return Usage(std::string("findings: ") + argv[optind - 1] + " needs a value");
    if (c == '?') return Usage(std::string("findings: unknown option ") + argv[optind - 1]);
    const std::string value = optarg;
    switch (c) {
      case 's':
        cl.findings.since = value;
        break;
      case 'e':
        cl.findings.sender = value;
        break;
      case 'o':
        cl.findings.source = value;
        break;
      case 'a':
        if (value.empty()) return Usage("findings: --account needs a name");
        cl.findings.account = value;
        break;
      case 'd':
        if (value.empty()) return Usage("findings: --db needs a file");
        cl.findings.dbPath = value;
        break;
      case 'n': {
        char* end = nullptr;
        // strtoll reports overflow only through errno and never clears it, so a value left by an
        // earlier call would make a good number look bad.
        errno = 0;
        const long long n = std::strtoll(value.c_str(), &end, 10);
        // Each test catches a different input: an empty value converts nothing yet leaves end at
        // the terminator, "12x" leaves end at the x, a number too large for long long sets errno
        // to ERANGE, and "-1" converts cleanly but is negative. 0 passes and means all.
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
  // The files-may-follow style of scan is used here too, but findings takes no plain words, so
  // whatever is left over is an error.
  if (optind < argc) return Usage(std::string("findings: unexpected ") + argv[optind]);
  return cl;
}

CommandLine ParseReport(int argc, char** argv) {
  static const struct option kOptions[] = {{"html", required_argument, nullptr, 'o'},
                                           {"since", required_argument, nullptr, 's'},
                                           {"db", required_argument, nullptr, 'd'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
  CommandLine cl{.command = Command::kReport};
  int c;
  // The '+' has to come before the ':' for getopt_long to honour both: stop at the first plain
  // word, and return ':' for a missing value.
  while ((c = ::getopt_long(argc, argv, "+:o:s:d:h", kOptions, nullptr)) != -1) {
    if (c == 'o') {
      cl.htmlPath = optarg;
    } else if (c == 's') {
      cl.since = optarg;
    } else if (c == 'd') {
      cl.dbPath = optarg;
    } else if (c == 'h') {
      return Help();
    } else if (c == ':') {
      return Usage(std::string("report: ") + argv[optind - 1] + " needs a value");
    } else {
      return Usage(std::string("report: unknown option ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return Usage(std::string("report: unexpected ") + argv[optind]);
  // An absent --html and an empty one look the same here, and both are refused.
  if (cl.htmlPath.empty()) return Usage("report: --html FILE is required");
  // Also reached when --since was not given, so CommandLine's own starting value for since must
  // not be empty, or a plain "report --html FILE" would be refused.
  if (cl.since.empty()) return Usage("report: --since needs a value");
  return cl;
}

// Only the configuration path can be changed from the command line; the other paths keep the
// defaults of CheckPaths. Passing real hooks rather than null lets RunCheck probe the connection
// hook when direct_smtp_guard is set.
int RunCheckCommand(const CommandLine& cl) {
  CheckPaths paths;
  if (!cl.configPath.empty()) paths.config = cl.configPath;
  const SystemClock clock;
  SystemConnectHooks hooks;
  const CheckReport report = RunCheck(paths, RealFileSystem(), clock, &hooks);
  WriteAll(1, report.text);
  return report.status;
}

int RunStatusCommand(const CommandLine&) {
  const StatusReport report = RunStatus();
  WriteAll(1, report.text);
  return report.status;
}

int RunReplayCommand(const CommandLine& cl) { return RunReplay(cl.replay, 1, 2); }

// Settles the width of the table in three steps: the terminal on standard output, then COLUMNS,
// then 80. With no width from the terminal, COLUMNS=120 gives 120, while an unset, non-numeric or
// negative COLUMNS falls through to 80.
int RunFindingsCommand(const CommandLine& cl) {
  int columns = TerminalColumns(1);
  if (columns <= 0) {
    const char* env = std::getenv("COLUMNS");
    columns = env != nullptr ? std::atoi(env) : 0;
  }
  if (columns <= 0) columns = 80;
  return RunFindings(cl.findings, SystemClock().WallNow(), columns, 1, 2);
}

int RunReportCommand(const CommandLine& cl) {
  ReportOptions options{.htmlPath = cl.htmlPath, .since = cl.since, .dbPath = cl.dbPath};
  // dbPath is left empty by the parser when --db is absent, so the default database is filled in
  // here.
  if (options.dbPath.empty()) options.dbPath = std::string(kEventDbPath);
  const ReportOutcome outcome = RunReport(options, SystemClock().WallNow());
  WriteAll(1, outcome.out);
  // No newline is added, so outcome.err has to bring its own. Both texts are written whatever the
  // status is.
  if (!outcome.err.empty()) WriteAll(2, "mailwarden: report: " + outcome.err);
  return outcome.status;
}

CommandLine ParseEximHelper(int argc, char** argv) {
  if (argc > 1) return Usage(std::string("exim-helper: unexpected ") + argv[1]);
  return CommandLine{.command = Command::kEximHelper};
}

// One request from the service on standard input, its answer on standard output: the
// connection that systemd accepted on mailwarden-exim.socket (StandardInput=socket).
int RunEximHelperCommand(const CommandLine&) {
  // Applies separately to reading the request and to sending the answer, so the two waits together
  // can last about twice this long.
  constexpr std::chrono::seconds kIoLimit{10};
  SystemProcessRunner runner;
  const HelperPrograms programs{.eximCandidates = kEximBinaryCandidates, .sendmail = kSendmailPath};
  // The socket is root's alone (mode 0600); a peer of another account is refused all
  // the same, should the socket's mode ever be widened.
  Result<std::optional<uint32_t>> peer = PeerUid(0);
  // Read before the peer is judged, so a refused peer's request is also read, or waited for,
  // before its answer goes out.
  Result<std::string> line = ReadRequestLine(0, kMaxHelperRequestBytes, kIoLimit);
  std::string answer, refused;
  // A failed lookup of the peer counts as a refusal, and the peer is judged ahead of any read
  // error, so a caller that is not root learns nothing about its request.
  if (!peer.ok() || (peer.value() && *peer.value() != 0)) {
    refused = "only root may ask";
  } else if (!line.ok()) {
    refused = Wrap("reading the request", line.error()).text();
  } else {
    answer = AnswerHelperRequest(line.value(), runner, programs, &refused);
  }
  // Refusals decided above leave answer empty, so they are encoded as an error here and the
  // service gets a reply in the protocol's form instead of a closed connection.
  if (answer.empty()) answer = EncodeHelperAnswer(Error(refused));
  // A refusal goes to the journal too (standard error under the helper's unit).
  if (!refused.empty()) WriteAll(2, "mailwarden: exim-helper: refused: " + refused + "\n");
  // The exit status tells only whether the answer was sent: a refused request that was answered
  // still ends with 0.
  if (Status sent = SendAll(1, answer, kIoLimit); !sent.ok()) {
    WriteAll(2, "mailwarden: exim-helper: cannot answer: " + sent.error().text() + "\n");
    return 1;
  }
  return 0;
}

// systemd runs a generator with its normal, early and late output directories; only the
// first is written.
CommandLine ParseUnitGenerator(int argc, char** argv) {
  // argc counts the command's name, so 2 to 4 means one to three directories.
  if (argc < 2 || argc > 4) return Usage("unit-generator: needs NORMAL-DIR [EARLY-DIR LATE-DIR]");
  return CommandLine{.command = Command::kUnitGenerator, .generatorDir = argv[1]};
}

// The configuration is read from its fixed default path, as this command has no --config. Unlike
// the report command, the error text is written without a prefix.
int RunUnitGeneratorCommand(const CommandLine& cl) {
  const GeneratorOutcome outcome = RunUnitGenerator(std::string(kConfigPath), cl.generatorDir);
  if (!outcome.err.empty()) WriteAll(2, outcome.err);
  return outcome.status;
}

// One administrator's command: its name, its entry in --help (the synopsis, a second
// line of it indented, and what it does, one line of the help per line), how its options
// are read, and what runs it.
struct AdminCommand {
  // Matched exactly and with case, so an abbreviation such as "stat" is an unknown command.
  std::string_view name;
  Command command;
  std::string_view synopsis;
  std::string_view help;
  // Gets argv shifted so that argv[0] is the command's name; "mailwarden check --config x" arrives
  // as argc 3.
  CommandLine (*parse)(int argc, char** argv);
  int (*run)(const CommandLine& cl);
  // Affects the help text only: a hidden command is still found and run when it is typed.
  bool hidden = false;  // left out of --help: run by the service's own units only
};

// The order here is the order in --help. The array lives as long as the program, so the pointers
// FindCommand returns stay valid. Neither synopsis nor help may end in a newline, as HelpEntry
// adds the breaks and would leave a line of mere indent.
constexpr std::array kCommands = {
    AdminCommand{"check", Command::kCheck, "check [--config FILE]",
                 "check the configuration, the Exim log and the database as\n"
                 "the service would use them; exit status 0 when the service\n"
                 "would start, 1 when it would not",
                 ParseCheck, RunCheckCommand},
    AdminCommand{"status", Command::kStatus, "status",
                 "whether the service runs, and what it follows and counts", ParseStatus,
                 RunStatusCommand},
    AdminCommand{"replay", Command::kReplay,
                 "replay FILE... [--config FILE] [--format text|json] [--syslog]",
                 "runs old Exim logs (plain or .gz, oldest first) through the\n"
                 "rules on the logs' own time and prints the findings that\n"
                 "would have been made, then a summary; writes nothing else\n"
                 "(--syslog: the files are syslog files such as\n"
                 "/var/log/mail.log, of which Exim's lines are read)",
                 ParseReplay, RunReplayCommand},
    AdminCommand{"findings", Command::kFindings,
                 "findings [--since 1h|DATE] [--sender TEXT] [--source CLASS] [--limit N]\n"
                 "         [--account NAME] [--format table|json|csv] [--db FILE]",
                 "prints stored findings, oldest first: the newest N (100;\n"
                 "0: all) since a time, whose sender, directory or login\n"
                 "holds TEXT, of one source class, about one account",
                 ParseFindings, RunFindingsCommand},
    AdminCommand{"report", Command::kReport, "report --html FILE [--since SPAN|DATE] [--db PATH]",
                 "write an HTML report of the findings (charts and tables,\n"
                 "one self-contained file, mode 0640) from the event\n"
                 "database, read-only; SPAN is 30m, 12h, 7d (default), 2w;\n"
                 "DATE is YYYY-MM-DD[ HH:MM[:SS]] in local time",
                 ParseReport, RunReportCommand},
    AdminCommand{"exim-helper", Command::kEximHelper, "exim-helper",
                 "answers one request of the service on standard input (the\n"
                 "connection mailwarden-exim.socket accepted)",
                 ParseEximHelper, RunEximHelperCommand, /*hidden=*/true},
    AdminCommand{"unit-generator", Command::kUnitGenerator, "unit-generator NORMAL-DIR",
                 "writes the unit drop-in of the connection hook when\n"
                 "direct_smtp_guard is set (the systemd generator\n"
                 "mailwarden-generator runs it)",
                 ParseUnitGenerator, RunUnitGeneratorCommand, /*hidden=*/true},
};

// A command's entry in --help: "  " and its synopsis, its help from column 25 (on the
// synopsis's line when that ends before it).
std::string HelpEntry(const AdminCommand& c) {
  constexpr size_t kHelpColumn = 25;
  const std::string indent(kHelpColumn, ' ');
  std::string out = "  ";
  for (char ch : c.synopsis) {
    out.push_back(ch);
    // Indents the second line like the first. In the findings entry the synopsis brings nine more
    // spaces, the length of "findings ", so its options line up.
    if (ch == '\n') out.append("  ");
  }
  // At least two spaces must separate synopsis and help. "check [--config FILE]" is 21 characters,
  // 23 with the indent, and 23 + 2 just fits 25, so its help starts on the same line; one
  // character more would push it to the next. A synopsis of two lines goes to the other branch,
  // since out.size() counts both lines and says nothing about the column.
  if (c.synopsis.find('\n') == std::string_view::npos && out.size() + 2 <= kHelpColumn) {
    out.append(kHelpColumn - out.size(), ' ');
  } else {
    out.append("\n" + indent);
  }
  for (char ch : c.help) {
    out.push_back(ch);
    if (ch == '\n') out.append(indent);
  }
  out.push_back('\n');
  return out;
}

// Used while parsing, where null means the user typed an unknown command.
const AdminCommand* FindCommand(std::string_view name) {
  for (const AdminCommand& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Used when running. Null is returned for a Command without a row, such as kHelp or kVersion,
// which RunMain handles before it asks.
const AdminCommand* FindCommand(Command command) {
  for (const AdminCommand& c : kCommands) {
    if (c.command == command) return &c;
  }
  return nullptr;
}

}  // namespace

std::string UsageText() {
  std::string text =
      "Usage: mailwarden [COMMAND [OPTIONS]]\n"
      "Watches the Exim main log for outgoing mail abuse and stores each finding.\n"
      "\n"
      "Without a command it runs the service in the foreground (as its systemd unit does).\n"
      "\n"
      "Commands:\n";
  // The list is built from kCommands, so a new row shows up in the help without a change here.
  for (const AdminCommand& c : kCommands) {
    if (!c.hidden) text.append(HelpEntry(c));
  }
  text.append(
      "\n"
      "Options:\n"
      "  -h, --help             show this help and exit\n"
      "  -V, --version          show the version and exit\n"
      "\n"
      "Exit status 2: a usage error. Documentation: README.md and docs/admin.md\n"
      "(/usr/share/doc/mailwarden/ when installed as a package).\n");
  return text;
}

CommandLine ParseCommandLine(int argc, char** argv) {
  // No arguments gives the default CommandLine, which stands for running the service. "mailwarden
  // --" has an argument but no command, and ends in the "no command given" error below instead.
  if (argc <= 1) return CommandLine{};
  static const struct option kTop[] = {{"help", no_argument, nullptr, 'h'},
                                       {"version", no_argument, nullptr, 'V'},
                                       {nullptr, 0, nullptr, 0}};
  // Keeps getopt_long from printing its own messages, so only the Usage text appears. It stays in
  // force for the command's parser; check and status need it, as their option strings have no
  // leading ':' to silence the messages.
  opterr = 0;
  optind = 0;  // 0: glibc starts a fresh scan (the parser may run more than once)
  // '+': stop at the first word that is not an option (the command).
  int c;
  while ((c = ::getopt_long(argc, argv, "+hV", kTop, nullptr)) != -1) {
    if (c == 'h') return Help();
    if (c == 'V') return CommandLine{.command = Command::kVersion};
    return Usage(std::string("unknown option ") + argv[optind - 1]);
  }
  if (optind >= argc) return Usage("no command given");
  const std::string_view name = argv[optind];
  const AdminCommand* command = FindCommand(name);
  if (command == nullptr) return Usage("unknown command " + std::string(name));
  // The command's name stays in as argv[0], because getopt_long skips that element and starts at
  // the next.
  const int sub_argc = argc - optind;
  char** sub_argv = argv + optind;
  // The fresh scan also makes glibc choose the ordering mode again from the next option string.
  // Without it the '+' of the scan above would stay in force, and in "replay a.log --format json"
  // the last two words would be taken for files.
  optind = 0;  // 0: glibc starts a fresh scan (the parser may run more than once)
  return command->parse(sub_argc, sub_argv);
}

// Help and version go to standard output with status 0, usage errors to standard error with 2; a
// command's own status is returned unchanged.
int RunMain(int argc, char** argv) {
  const CommandLine cl = ParseCommandLine(argc, argv);
  switch (cl.command) {
    case Command::kService:
      return RunService();
    case Command::kHelp:
      WriteAll(1, UsageText());
      return 0;
    case Command::kVersion:
      WriteAll(1, "mailwarden " MW_VERSION "\n");
      return 0;
    case Command::kUsageError:
      WriteAll(2, "mailwarden: " + cl.error + "\nTry 'mailwarden --help'.\n");
      return 2;
    default:
      break;
  }
  // ParseCommandLine found a row by name, and this finds one again by Command value; a value
  // without a row ends with status 2, like a usage error, but with no message.
  const AdminCommand* command = FindCommand(cl.command);
  return command != nullptr ? command->run(cl) : 2;
}

}  // namespace mw
