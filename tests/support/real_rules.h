// The real sender rate rules on the default configuration, with their service log and
// findings kept in memory: what the parser's tests put behind a LineParser.
#pragma once

#include "analyzer/sender_rules.h"
#include "config/load_config.h"
#include "support/capture_log.h"
#include "support/recording_sink.h"

namespace mw::testing {

struct RealRules {
  CapturedLog log;  // its fake clock is the rules' clock
  RecordingSink findings;
  const Config config = DecodeConfig("{}").value();
  SenderRules rules{config, log.clock, log.logger, findings};
};

}  // namespace mw::testing
