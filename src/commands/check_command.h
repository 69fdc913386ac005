// `mailwarden check`: what the service would use and whether it would start, without
// starting it, taking its lock or writing anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/defaults.h"
#include "eximhelper/helper_protocol.h"
#include "platform/connect_hook.h"
#include "service/guard_policy.h"
#include "service/log_monitor.h"

namespace mw {

struct CheckPaths {
  std::string config{kConfigPath};
  std::vector<std::string> eximLogCandidates{kEximLogCandidates.begin(), kEximLogCandidates.end()};
  std::string serviceLog{kServiceLogPath};
  std::string eventDb{kEventDbPath};
  // Debian's Exim keeps its configuration here; its presence decides how a log_selector
  // fix is worded.
  std::string debianEximDir{"/etc/exim4"};
  // Holds and alert mail need the Exim helper's socket where systemd runs the service
  // (systemd's runtime directory exists).
  std::string eximHelperSocket{kEximHelperSocket};
  std::string systemdRuntime{"/run/systemd/system"};
  // The connection hook's rights, as the unit generator writes them under systemd.
  std::string generatedGuardDropIn{kGuardGeneratedDropIn};
};

// `check`'s panel section when no panel's (nor Debian's exim4's) files are there.
inline constexpr std::string_view kNoHostingPanelText =
    "Hosting panel: none found (the Exim log, Exim and the domain owner map are looked for "
    "at every panel's paths)\n";

// Lines of an Exim log looked at for the fields the rules need.
inline constexpr int kCheckedLogLines = 1000;

struct CheckReport {
  std::string text;  // for standard output
  int status = 0;    // 0: the service would start; 1: it would not
};

class FileSystem;
class Clock;
// The Exim log is looked for and read through `fs`; "today" for a dated log is `clock`'s.
// `hooks`: where the connection hook is probed when direct_smtp_guard is set (null: it
// is not, and the check says the capture would run).
CheckReport RunCheck(const CheckPaths& paths, FileSystem& fs, const Clock& clock,
                     ConnectHooks* hooks = nullptr);

// What the last lines of an Exim main log show about its log_selector.
struct EximLogSample {
  int lines = 0;
  int arrivals = 0;
  int localArrivals = 0;  // P=local
  int directoryLines = 0;
  int arrivalsWithSubject = 0;
  int arrivalsWithAuth = 0;
  int linesWithPid = 0;  // "[pid]" after the time stamp: the +pid selector
  // Lines read as message lines, and lines that look like Exim's message lines (a message
  // ID followed by one of Exim's flags) but are not in a form the service reads.
  int messageLines = 0;
  int unreadableMessageLines = 0;
  int syslogLines = 0;          // of those, lines a syslog daemon wrote for Exim
  std::string firstUnreadable;  // the first of them, as it is in the log
};
EximLogSample SampleEximLog(const std::vector<std::string>& lines);

}  // namespace mw
