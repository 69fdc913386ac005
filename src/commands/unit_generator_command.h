// `mailwarden unit-generator NORMAL-DIR [EARLY-DIR LATE-DIR]`: the systemd generator
// (mailwarden-generator runs it at boot and at each daemon-reload). When the
// configuration sets direct_smtp_guard to detect or block it writes the drop-in that
// grants the connection hook's rights into NORMAL-DIR; otherwise it writes nothing.
#pragma once

#include <string>

namespace mw {

struct GeneratorOutcome {
  // Always 0: a generator that fails only makes noise at boot, and the service without
  // the rights says so itself and falls back to packet capture.
  int status = 0;
  std::string err;  // one line for standard error (the kernel log at boot), or empty
};

// Reads the configuration at `configPath` as the service does and writes nothing but
// `normalDir`/mailwarden.service.d/connect-guard.conf. A configuration that is missing,
// unreadable or broken writes nothing. No network, no waiting.
GeneratorOutcome RunUnitGenerator(const std::string& configPath, const std::string& normalDir);

}  // namespace mw
