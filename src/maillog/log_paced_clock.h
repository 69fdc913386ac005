// The clock of the counting in the live service: the system's monotonic time, except
// while the follower is behind Exim. Lines read long after Exim wrote them (the backlog
// after a restart, a burst the follower could not keep up with) happen at their own
// time stamps, as in a replay, so that an hour of backlog is counted over the hour it was
// written in and not within the minute it is read in (which would make every steady
// sender look like a burst).
//
// Which lines can be behind: those of a catch-up read (the follower says so as a read
// begins: the rest of the log written while the service was stopped, or a read that
// starts with more unread bytes than a reader keeping up finds). The lines of other reads
// are read as Exim writes them and run on the system's time, whatever their stamps say.
// How far behind a catch-up line is: the system's wall time minus the line's stamp, minus
// the skew, which is that difference for the last line of the last read that was not a
// catch-up: a zone Exim was told to use that is not the system's, or a wall clock that
// was stepped, is taken out that way. A line more than kLiveSlack behind is a backlog
// line: its time is its stamp's on the monotonic scale, never earlier than the time of
// the line before it and never later than the system's now. Lines without a stamp, and lines
// stamped ahead, happen at the time reached. No stamp moves the time backwards: a forged line (a
// directory name with a line feed in it) cannot move the counting into the past, nor beyond now.
//
// Now() is the time of the last line while the follower is behind, the system's
// monotonic time otherwise; other threads (the housekeeping sweeps) see the same.
//
// `replay` paces the same way with every line behind and no system time at all: a line
// happens at its stamp, never earlier than the line before it, and WallNow() is the log
// time reached. The service and the replay thus count one log alike, line by line.
//
// The clock is told of a line when the parser handles it (held lines later than they
// were read), so a line moves the counting only once it counts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "maillog/log_time_clock.h"
#include "platform/clock.h"

namespace mw {

// A line at most this far behind is read at the pace of the log: the system's time.
inline constexpr std::chrono::seconds kLiveSlack{5};

enum class LogPacing : uint8_t {
  kLive,    // the service: the system's time, the log's while behind
  kReplay,  // `replay`: the log's time only; `base` is not read
};

class LogPacedClock final : public Clock {
 public:
  explicit LogPacedClock(Clock& base, LogPacing pacing = LogPacing::kLive)
      : base_(base), pacing_(pacing) {}

  // Runs `tick` (the housekeeping sweep) on the log's time while lines happen at their
  // stamps: at start + k * period (k = 1, 2, ...), start the time of the first such line
  // (of the catch-up under way, in the service), before the first line at or after the
  // tick is handled, with Now() at the tick; ticks that fell due while no line came give
  // one run at the latest of them. Follower's task; set before the first line.
  void SetTicks(std::chrono::nanoseconds period, std::function<void()> tick) {
    period_ = period;
    tick_ = std::move(tick);
  }
  // From now on a stamp of exactly `t` moves nothing: a line stamped far ahead that the
  // lines after it showed forged. Follower's task.
  void Distrust(WallTime t);
  // The latest stamp of a handled line (started() false before the first). Follower's
  // task.
  const LogTimeClock& reached() const { return reached_; }

  // Follower's task: a read begins; `catchUp` as LineSink::BeginRead. A read after a
  // catch-up read whose last line was still behind is one too: the follower is still
  // behind, however few bytes the writer had finished when the read began.
  void OnBeginRead(bool catchUp);
  // Follower's task: the line about to be handled, before its handling reads the clock.
  void OnLine(std::string_view line);
  // The same with the line's stamp already read (ReadLogStamp of the same line).
  void OnLine(std::string_view line, const LogStamp& stamp);
  // Follower's task: the read ended at the end of what the file held.
  void OnEndOfRead();

  // Any thread.
  MonoTime Now() const override;
  WallTime WallNow() const override;
  void SleepUntil(MonoTime deadline) override {
    if (pacing_ == LogPacing::kLive) base_.SleepUntil(deadline);
  }
  // Whether the last line read was a backlog line. Any thread.
  bool Behind() const { return behind_.load(std::memory_order_acquire); }

 private:
  // The tick due before a line at `at` (nanoseconds of the monotonic scale), if any:
  // `moveTo` sets the time to it, then the tick runs. A template (defined in the .cc, its
  // only user): a std::function built per stamped second was a tenth of a replayed
  // line's cost in this clock.
  template <typename MoveTo>
  void tickBefore(int64_t at, MoveTo&& moveTo);

  Clock& base_;
  const LogPacing pacing_;
  LogTimeClock stamps_;   // reads stamps (its minute cache); never moved
  LogTimeClock reached_;  // moved by handled lines' stamps; replay's time
  std::vector<WallTime> distrusted_;
  std::chrono::nanoseconds period_{0};
  std::function<void()> tick_;
  std::optional<int64_t> tickStart_;
  int64_t nextTick_ = 1;
  std::atomic<bool> behind_{false};
  // The time of the last line, in nanoseconds of the monotonic scale; the lowest value
  // until the first line.
  std::atomic<int64_t> lineTime_{INT64_MIN};
  std::chrono::nanoseconds skew_{0};
  // Monotonic minus wall time, taken once as a catch-up begins: the lines of one catch-up
  // are as far apart as their stamps say, to the nanosecond, as in a replay (reading
  // both clocks at each line would put a few microseconds of jitter between them, and a
  // line exactly a window's length after another would fall in or out of it by chance).
  std::chrono::nanoseconds wallToMono_{0};
  bool haveStamp_ = false;
  WallTime lastStamp_{};
  bool catchUp_ = false;
  bool inCatchUp_ = false;    // wallToMono_ was taken for the catch-up under way
  bool stillBehind_ = false;  // the last catch-up read ended on a line still behind
  bool stampedInRead_ = false;
};

}  // namespace mw
