// The one line path from a reader to the rules: the service's follower, `replay` and the
// parser benchmark all build it, so the same lines make the same findings, row by row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/finding_rate_limit.h"
#include "analyzer/sender_rules.h"
#include "log/logger.h"
#include "maillog/line_parser.h"
#include "maillog/line_scan.h"
#include "maillog/line_sink.h"
#include "maillog/log_paced_clock.h"

namespace mw {

// Told of each line as the pipeline hands it to the parser (replay's summary).
class PassingLines {
 public:
  virtual ~PassingLines() = default;
  // `t` the time of its stamp (nullopt: none); `ahead` when it was stamped far ahead and
  // the lines after it showed it forged: it counts at the time reached.
  virtual void Passing(std::optional<WallTime> t, bool ahead) = 0;
};

struct LinePipelineParts {
  // The parser's and the rules' clock (the rules are built on it before the pipeline);
  // the pipeline tells it of each line the parser handles and runs the sweeps on it.
  LogPacedClock& clock;
  SenderRules& rules;
  Logger& logger;
  size_t maxRecords = static_cast<size_t>(kDefaultMaxTrackedMessages);
  // The parser's owners, forged-line findings and lookup clock (its pacedClock is the
  // pipeline's clock).
  ParserParts parser{};
  PassingLines* passing = nullptr;
  // The findings' rate limit, when there is one: its ended periods are written at each
  // sweep (FlushDue), on the same ticks live and in a replay.
  FindingRateLimit* limit = nullptr;
};

// Log-monitor task only (replay: its one thread), but Sweep and the parser's read-only
// calls, which any thread may make.
//
// One policy for stamps that jump ahead, the same live and in a replay: a line stamped
// more than kMaxForwardStep ahead of the time reached is held back with the lines after
// it until they show whether it was a gap in the log (kConfirmingLines stamped lines that
// do not go back near the time reached, or the end of the read): then they pass at their
// stamps; or forged (a line stamped back near the time reached): then the held lines pass
// again from the second, and the forged one counts at the time reached (its stamp is
// distrusted by the clock).
//
// The housekeeping sweep (Sweep) runs on the log's time while lines happen at their
// stamps, on the clock's grid (LogPacedClock::SetTicks), every kHousekeepingPeriod.
class LinePipeline final : public LineSink {
 public:
  explicit LinePipeline(LinePipelineParts parts);
  LinePipeline(const LinePipeline&) = delete;
  LinePipeline& operator=(const LinePipeline&) = delete;

  void ProcessLine(std::string_view line) override;
  void BeginRead(bool catchUp) override;
  // The held lines are decided: the far-ahead ones believed, then the parser's.
  void EndOfRead() override;

  // The housekeeping sweep of the tables (the database's retention aside). Any thread.
  void Sweep();

  LineParser& parser() { return parser_; }
  const LineParser& parser() const { return parser_; }
  LogPacedClock& clock() { return clock_; }

 private:
  void feed(std::string_view line);
  void take(std::string_view line);
  void apply(std::string_view line, const LogStamp& stamp, std::optional<WallTime> t, bool forged);
  void release(bool believed);

  LogPacedClock& clock_;
  SenderRules& rules_;
  PassingLines* passing_;
  FindingRateLimit* limit_;
  LineParser parser_;
  LogTimeClock stamps_;  // reads the stamps of lines before they pass (its minute cache)
  // Lines held back after one stamped far ahead, in order; the time that line claims; how
  // many of them are stamped; their bytes.
  std::vector<std::string> held_;
  WallTime heldTo_{};
  size_t heldStamped_ = 0;
  size_t heldBytes_ = 0;
};

}  // namespace mw
