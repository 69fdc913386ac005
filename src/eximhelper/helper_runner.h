// The service's side of the Exim helper: a ProcessRunner that hands Exim's queue
// commands and the submission of alert mail to the helper's socket, and runs every
// other program itself.
#pragma once

#include <string>
#include <vector>

#include "eximhelper/helper_protocol.h"
#include "platform/child_process.h"

namespace mw {

class EximHelperRunner final : public ProcessRunner {
 public:
  // With `via_helper` (the service runs under its systemd unit) and a socket at
  // `socket_path` (looked at on each run), `exim -bpr`, `exim -Mvh ID`, `exim -Mf ID...`
  // (Exim at one of `exim_paths`) and `sendmail -t -i` (at `sendmail_path`) go to the
  // helper; everything else, and everything without them, is run by `direct`, which
  // must outlive this. The program's time limit is the helper's (kHelperProgramTimeLimit).
  // Errors through the helper: "Exim helper <socket>: <cause>".
  EximHelperRunner(ProcessRunner& direct, bool via_helper, std::vector<std::string> exim_paths,
                   std::string sendmail_path, std::string socket_path = kEximHelperSocket);

  Result<ChildOutcome> Run(const ChildRequest& request) override;

  // Whether Exim's commands go to the helper now.
  bool ThroughHelper() const;
  // Whether they would, given the socket (the service runs under its unit).
  bool viaHelper() const { return via_helper_; }
  const std::string& socketPath() const { return socket_path_; }

 private:
  ProcessRunner& direct_;
  const bool via_helper_;
  const std::vector<std::string> exim_paths_;
  const std::string sendmail_path_;
  const std::string socket_path_;
};

}  // namespace mw
