#include "maillog/log_paced_clock.h"

#include <algorithm>
#include <optional>

namespace mw {

namespace {

int64_t Ticks(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void LogPacedClock::OnBeginRead(bool catchUp) {
  catchUp_ = catchUp || stillBehind_;
  if (!catchUp_) {
    inCatchUp_ = false;
  } else if (!inCatchUp_) {
    inCatchUp_ = true;
    wallToMono_ =
        std::chrono::nanoseconds(Ticks(base_.Now())) -
        std::chrono::duration_cast<std::chrono::nanoseconds>(base_.WallNow().time_since_epoch());
  }
}

void LogPacedClock::OnLine(std::string_view line) { OnLine(line, ReadLogStamp(line)); }

void LogPacedClock::OnLine(std::string_view line, const LogStamp& logStamp) {
  const std::optional<WallTime> stamp = stamps_.ReadStamp(line, logStamp);
  if (!stamp) return;
  stampedInRead_ = true;
  // Lines of the second of the line before happen when it did: the system's clocks are
  // read once a second of the log (a busy log has many lines a second).
  if (haveStamp_ && *stamp == lastStamp_) return;
  haveStamp_ = true;
  lastStamp_ = *stamp;
  const MonoTime now = base_.Now();
  const auto lag =
      std::chrono::duration_cast<std::chrono::nanoseconds>(base_.WallNow() - *stamp) - skew_;
  const int64_t floor = lineTime_.load(std::memory_order_relaxed);
  if (!catchUp_ || lag <= kLiveSlack) {
    lineTime_.store(std::max(floor, Ticks(now)), std::memory_order_relaxed);
    behind_.store(false, std::memory_order_release);
    return;
  }
  const auto stamped =
      std::chrono::duration_cast<std::chrono::nanoseconds>(stamp->time_since_epoch()) + skew_ +
      wallToMono_;
  const int64_t at = std::clamp(stamped.count(), std::min(floor, Ticks(now)), Ticks(now));
  lineTime_.store(at, std::memory_order_relaxed);
  behind_.store(true, std::memory_order_release);
}

void LogPacedClock::OnEndOfRead() {
  // A read that was no catch-up is at Exim's pace: its last line sets the skew. After a
  // catch-up read the follower may still be behind (a writer faster than the reader): the
  // time stays the last line's until the next read says otherwise.
  if (!catchUp_ && haveStamp_ && stampedInRead_) {
    const auto raw =
        std::chrono::duration_cast<std::chrono::nanoseconds>(base_.WallNow() - lastStamp_);
    skew_ = std::max(raw, std::chrono::nanoseconds(0));
  }
  if (!catchUp_) behind_.store(false, std::memory_order_release);
  stillBehind_ = catchUp_ && behind_.load(std::memory_order_relaxed);
  stampedInRead_ = false;
}

MonoTime LogPacedClock::Now() const {
  if (behind_.load(std::memory_order_acquire)) {
    return MonoTime(std::chrono::nanoseconds(lineTime_.load(std::memory_order_relaxed)));
  }
  return base_.Now();
}

}  // namespace mw
