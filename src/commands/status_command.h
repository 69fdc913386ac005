// `mailwarden status`: reads the instance lock (without taking it) and the state file.
#pragma once

#include <string>

#include "service/service_state.h"

namespace mw {

struct StatusPaths {
  std::string lock{kInstanceLockPath};
  std::string state{kStatePath};
};

struct StatusReport {
  std::string text;  // for standard output
  int status = 0;    // 0: running; 3: not running (as LSB init scripts say); 1: cannot tell
};

StatusReport RunStatus(const StatusPaths& paths = {});

}  // namespace mw
