/*
 * Builds the text and exit status that tell whether the service runs and how far it has got. The
 * instance lock alone decides between running and not running. The state file is read only once
 * the lock is found held and just adds detail, so a missing or undecodable one still gives status
 * 0.
 */
#include "commands/status_command.h"

#include <fmt/format.h>

#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/run_files.h"

namespace mw {

StatusReport RunStatus(const StatusPaths& paths) {
  Result<InstanceLock::Held> held = InstanceLock::Query(paths.lock);
  if (!held.ok()) {
    return StatusReport{
        fmt::format("mailwarden: cannot tell whether it runs: {}\n", held.error().text()), 1};
  }
  // Returning before the state file is read keeps figures left by an ended run from being shown as
  // current.
  if (!held.value().held) return StatusReport{"mailwarden: not running\n", 3};

  std::string out = held.value().pid > 0
                        ? fmt::format("mailwarden: running (pid {})\n", held.value().pid)
                        : "mailwarden: running (in another pid namespace)\n";
  Result<std::string> text = ReadWholeFile(paths.state);
  // A read error is carried over as the state's error, so both failures end in the branch below.
  Result<ServiceState> state =
      text.ok() ? DecodeServiceState(text.value()) : Result<ServiceState>(text.error());
  if (!state.ok()) {
    out += fmt::format("  no state published yet ({})\n", state.error().text());
    return StatusReport{out, 0};
  }
  const ServiceState& s = state.value();
  out += fmt::format("  started:          {}\n", s.started);
  if (s.logPath.empty()) {
    out += "  Exim log:         not yet followed\n";
  } else {
    out += fmt::format("  Exim log:         {} at offset {}\n", s.logPath, s.offset);
    Result<FileInfo> info = RealFileSystem().Stat(s.logPath);
    if (!info.ok()) {
      out += fmt::format("  behind:           unknown ({})\n", info.error().text());
    } else if (info.value().size >= s.offset) {
      // The test above keeps this difference from going below zero: a size of 5000 with a
      // published offset of 4200 prints 800 bytes.
      out += fmt::format("  behind:           {} bytes\n", info.value().size - s.offset);
    } else {
      out +=
          "  behind:           the log at the path is shorter (rotated or truncated; the "
          "service switches at its next change)\n";
    }
  }
  out += fmt::format("  thresholds:       {}/hr, {}/m\n", s.hourlyThreshold, s.minuteThreshold);
  out += fmt::format("  senders tracked:  {}\n", s.senders);
  out += fmt::format("  messages tracked: {}\n", s.messages);
  out += fmt::format("  findings:         {} since start, last {}\n", s.findings,
                     s.lastFinding.empty() ? "none" : s.lastFinding);
  if (!s.packetMonitor) {
    out += "  packet monitor:   off\n";
  } else if (s.capturing.empty()) {
    out += "  packet monitor:   on, capturing on no interface\n";
  } else {
    std::string names;
    // The separator goes before each name but the first, so eth0 and eth1 give "eth0, eth1".
    for (const std::string& n : s.capturing) names += (names.empty() ? "" : ", ") + n;
    out += fmt::format("  packet monitor:   capturing on {}\n", names);
  }
  return StatusReport{out, 0};
}

}  // namespace mw
