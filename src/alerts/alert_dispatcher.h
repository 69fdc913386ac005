// Delivery of alerts off the stored rows: one thread for all channels.
//
// Each channel reads the findings stored after the last one it has read, groups them by
// sender and delivers the alerts in order, on its own:
//  - A sender's first finding is an alert of its own, ready at once, and opens a quiet
//    period (alerts.quiet_minutes). That sender's findings within the period are gathered
//    and become one alert when the period ends, which opens the next period; a period
//    that ends with nothing gathered closes.
//  - At most kMaxSenderAlertsPerClass (alert.h) new senders of one class open a period
//    of their own within a quiet period of the class; the findings of later new senders
//    of the class are gathered into one period of several senders that ends with it, so
//    a flood of distinct senders (forged keys, say) costs a few alerts, and a real
//    sender of another class is never held up by it.
//  - An alert that fails stays at the head of the channel's queue, unchanged, and is
//    tried again after a pause that starts at kFirstRetryPause and doubles up to
//    kMaxRetryPause. Other channels go on.
//  - A finding counts as delivered only once an alert holding it was accepted; what was
//    delivered is saved in the table alert_delivery (delivery_marks.h), so after a
//    restart each channel sends exactly what it had not delivered yet (findings that
//    were waiting are grouped afresh then).
//  - When the database is replaced under it (a backup restored; findings_db.h), a
//    channel takes up the marks the new file holds and sends its new rows once; rows it
//    delivered before are not sent again. What it had read from the replaced file and
//    not delivered yet goes with that file (logged).
// The thread only reads the database and writes its own table: following the log never
// waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alerts/alert.h"
#include "alerts/channels.h"
#include "common/thread_annotations.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "store/delivery_marks.h"
#include "store/findings_db.h"
#include "store/stored_rows.h"

namespace mw {

inline constexpr std::chrono::seconds kFirstRetryPause{2};
inline constexpr std::chrono::seconds kMaxRetryPause{300};
// New rows are looked for this often.
inline constexpr std::chrono::seconds kAlertPollInterval{1};
// Findings a channel holds in memory at most (read, not yet delivered); further rows
// stay in the database until there is room. When it is full, what the quiet periods
// gathered is sent at once, so the reading never waits a quiet period for room.
inline constexpr size_t kMaxPendingFindings = 2000;

// Per channel, for metrics. Read from any thread.
struct AlertStats {
  std::atomic<uint64_t> sent{0};    // alerts accepted
  std::atomic<uint64_t> failed{0};  // attempts that failed
};

struct AlertDispatcherOptions {
  std::chrono::minutes quietPeriod{15};
  std::string host;
};

class AlertDispatcher {
 public:
  AlertDispatcher(std::vector<std::unique_ptr<AlertChannel>> channels, FindingsDb& db, Clock& clock,
                  Logger& logger, AlertDispatcherOptions options);
  ~AlertDispatcher();  // stops the thread
  AlertDispatcher(const AlertDispatcher&) = delete;
  AlertDispatcher& operator=(const AlertDispatcher&) = delete;

  // Loads each channel's mark (a channel seen for the first time starts after the
  // findings already stored: it does not send the history) and logs the start record.
  Status Init();
  // One pass: reads new rows, closes quiet periods that ended, delivers what is due.
  // Returns when the next pass is due. Called by the thread, or by tests.
  MonoTime Step();
  // Runs passes on a thread of its own until Stop.
  void Start();
  // Ends the thread after the delivery in progress, if any. What was not delivered stays
  // in the database for the next start. Idempotent.
  void Stop();

  // The counters of the channel named `name` ("email", "webhook", "command"); null for a
  // channel that is not configured.
  const AlertStats* Stats(const std::string& name) const;

 private:
  struct SenderPeriod {
    MonoTime until;
    std::vector<StoredFinding> gathered;
    bool severalSenders = false;
  };
  // New senders of one class alerted on one by one, within the class's quiet period.
  struct ClassWindow {
    MonoTime until;
    size_t opened = 0;
  };
  struct Channel {
    std::unique_ptr<AlertChannel> out;
    std::string name;
    int64_t readPos = 0;        // highest id read
    int64_t mark = 0;           // saved: every id up to it delivered
    std::set<int64_t> ahead;    // delivered ids above the mark (saved)
    std::set<int64_t> pending;  // read, not delivered
    std::map<std::string, SenderPeriod> periods;
    std::map<FindingKind, ClassWindow> classes;
    std::deque<Alert> ready;
    MonoTime nextAttempt{};
    std::chrono::seconds pause = kFirstRetryPause;
    uint64_t failures = 0;  // consecutive failed attempts
    bool dirty = false;     // the saved state is behind
    ReadProgress progress;  // what was read and delivered, tied to the database file
    AlertStats stats;
  };

  // False when the database could not be read (said once).
  bool read(Channel& ch, MonoTime now);
  void closePeriods(Channel& ch, MonoTime now);
  void deliver(Channel& ch, MonoTime now);
  void save(Channel& ch);
  // Loads the channel's saved state, or starts it at `start` when it has none.
  Status load(Channel& ch, int64_t start);
  // After the database was replaced: drops what was read from the old file and goes on
  // in the new one.
  Status takeOver(Channel& ch);
  // Reports a failure to read once per run of failures.
  bool readFailed(const Error& e);

  std::vector<std::unique_ptr<Channel>> channels_;
  FindingsDb& db_;
  Clock& clock_;
  Logger& logger_;
  const AlertDispatcherOptions options_;
  bool read_failed_ = false;

  Mutex mu_;
  std::condition_variable_any wake_;
  bool stopping_ MW_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace mw
