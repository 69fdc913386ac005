#include "service/line_pipeline.h"

#include "service/housekeeping.h"

namespace mw {
namespace {

ParserParts Paced(ParserParts parts, LogPacedClock& clock) {
  parts.pacedClock = &clock;
  return parts;
}

}  // namespace

LinePipeline::LinePipeline(LinePipelineParts parts)
    : clock_(parts.clock),
      rules_(parts.rules),
      passing_(parts.passing),
      limit_(parts.limit),
      parser_(parts.clock, parts.rules, parts.logger, parts.maxRecords,
              Paced(parts.parser, parts.clock)) {
  clock_.SetTicks(kHousekeepingPeriod, [this] { Sweep(); });
}

void LinePipeline::Sweep() {
  if (limit_ != nullptr) limit_->FlushDue();
  rules_.CleanupSenderStore();
  parser_.CleanupStuckTransactions(kStuckTransactionAge);
}

void LinePipeline::BeginRead(bool catchUp) { clock_.OnBeginRead(catchUp); }

void LinePipeline::EndOfRead() {
  // A read ends where a writer's write ended: what is held was a gap in the log.
  while (!held_.empty()) release(true);
  parser_.EndOfRead();
  clock_.OnEndOfRead();
}

void LinePipeline::ProcessLine(std::string_view line) { feed(line); }

void LinePipeline::feed(std::string_view line) {
  if (held_.empty()) return take(line);
  const std::optional<WallTime> t = stamps_.ReadStamp(line, ReadLogStamp(line));
  if (t && *t + kMaxForwardStep < heldTo_) {
    // Back near the time reached: the held line was not the log's time.
    release(false);
    return feed(line);
  }
  held_.emplace_back(line);
  heldBytes_ += line.size();
  if (t) ++heldStamped_;
  // A held run that long is the log's own (its bytes bounded too: a line may be 64 KiB).
  if (heldStamped_ >= kConfirmingLines || heldBytes_ >= kConfirmingLines * 4096) release(true);
}

void LinePipeline::take(std::string_view line) {
  // The stamp is read once and handed along to the parser.
  const LogStamp stamp = ReadLogStamp(line);
  const std::optional<WallTime> t = stamps_.ReadStamp(line, stamp);
  if (t && clock_.reached().FarAhead(*t)) {
    held_.emplace_back(line);
    heldTo_ = *t;
    heldStamped_ = 1;
    heldBytes_ = line.size();
    return;
  }
  apply(line, stamp, t, false);
}

void LinePipeline::release(bool believed) {
  std::vector<std::string> lines = std::move(held_);
  held_.clear();
  heldStamped_ = heldBytes_ = 0;
  // The line that leapt moves the clock, or counts at the time reached; the lines after
  // it are looked at afresh (another of them may leap, or be forged in turn).
  const LogStamp stamp = ReadLogStamp(lines.front());
  const std::optional<WallTime> t = stamps_.ReadStamp(lines.front(), stamp);
  if (!believed && t) clock_.Distrust(*t);
  apply(lines.front(), stamp, t, !believed);
  for (size_t i = 1; i < lines.size(); ++i) feed(lines[i]);
}

void LinePipeline::apply(std::string_view line, const LogStamp& stamp, std::optional<WallTime> t,
                         bool forged) {
  if (passing_ != nullptr) passing_->Passing(t, forged);
  parser_.ProcessLine(line, stamp);
}

}  // namespace mw
