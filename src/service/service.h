// The service's start sequence: service log, configuration, the three tasks.
#pragma once

namespace mw {

// Runs the service with its fixed paths; returns the exit status when the start
// fails (the tasks themselves never return in normal operation).
int RunService();

}  // namespace mw
