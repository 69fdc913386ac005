#include "maillog/log_paced_clock.h"

#include <algorithm>
#include <optional>

namespace mw {

namespace {

int64_t Ticks(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The monotonic time a replay gives a stamp (LogTimeClock's scale).
MonoTime MonoOf(WallTime t) {
  return MonoTime(std::chrono::duration_cast<MonoClock::duration>(t.time_since_epoch()));
}

}  // namespace

void LogPacedClock::Distrust(WallTime t) {
  if (std::find(distrusted_.begin(), distrusted_.end(), t) == distrusted_.end()) {
    distrusted_.push_back(t);
  }
}

template <typename MoveTo>
void LogPacedClock::tickBefore(int64_t at, MoveTo&& moveTo) {
  if (!tick_ || period_.count() <= 0) return;
  if (!tickStart_) {
    tickStart_ = at;
    nextTick_ = 1;
    return;
  }
  const int64_t period = period_.count();
  if (at < *tickStart_ + nextTick_ * period) return;
  const int64_t due = (at - *tickStart_) / period;
  moveTo(*tickStart_ + due * period);
  tick_();
  nextTick_ = due + 1;
}

void LogPacedClock::OnBeginRead(bool catchUp) {
  if (pacing_ == LogPacing::kReplay) return;
  catchUp_ = catchUp || stillBehind_;
  if (!catchUp_) {
    inCatchUp_ = false;
  } else if (!inCatchUp_) {
    inCatchUp_ = true;
    tickStart_.reset();  // the sweeps of a catch-up run on a grid from its first line
    wallToMono_ =
        std::chrono::nanoseconds(Ticks(base_.Now())) -
        std::chrono::duration_cast<std::chrono::nanoseconds>(base_.WallNow().time_since_epoch());
  }
}

void LogPacedClock::OnLine(std::string_view line) { OnLine(line, ReadLogStamp(line)); }

void LogPacedClock::OnLine(std::string_view line, const LogStamp& logStamp) {
  const std::optional<WallTime> stamp = stamps_.ReadStamp(line, logStamp);
  if (!stamp) return;
  if (!distrusted_.empty()) {
    if (std::find(distrusted_.begin(), distrusted_.end(), *stamp) != distrusted_.end()) return;
    // A distrusted time the log has reached since is the log's own.
    if (reached_.started()) {
      std::erase_if(distrusted_, [&](WallTime t) { return t <= reached_.WallNow(); });
    }
  }
  stampedInRead_ = true;
  // Lines of the second of the line before happen when it did: the system's clocks are
  // read once a second of the log (a busy log has many lines a second).
  if (haveStamp_ && *stamp == lastStamp_) return;
  haveStamp_ = true;
  lastStamp_ = *stamp;
  if (pacing_ == LogPacing::kReplay) {
    if (reached_.started() && *stamp <= reached_.WallNow()) return;
    tickBefore(Ticks(MonoOf(*stamp)), [this](int64_t tick) {
      reached_.MoveTo(
          WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(tick))));
    });
    reached_.MoveTo(*stamp);
    return;
  }
  reached_.MoveTo(*stamp);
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
  tickBefore(at, [this](int64_t tick) {
    lineTime_.store(tick, std::memory_order_relaxed);
    behind_.store(true, std::memory_order_release);
  });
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

WallTime LogPacedClock::WallNow() const {
  return pacing_ == LogPacing::kReplay ? reached_.WallNow() : base_.WallNow();
}

MonoTime LogPacedClock::Now() const {
  if (pacing_ == LogPacing::kReplay) return reached_.Now();
  if (behind_.load(std::memory_order_acquire)) {
    return MonoTime(std::chrono::nanoseconds(lineTime_.load(std::memory_order_relaxed)));
  }
  return base_.Now();
}

}  // namespace mw
