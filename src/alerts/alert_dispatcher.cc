/*
 * Reads stored findings by id, groups them by sender into alerts and hands these to each channel
 * until they are accepted. Init sets where each channel starts and must succeed before Start. From
 * then on one thread runs Step: read puts a row into an open quiet period or straight into the
 * ready queue, closePeriods moves what ended periods gathered to that queue, and deliver empties
 * it, with save storing the progress. Channel state belongs to that thread and takes no lock; mu_
 * guards only stopping_, and the counters are atomic.
 */
#include "alerts/alert_dispatcher.h"

#include <algorithm>

namespace mw {

AlertDispatcher::AlertDispatcher(std::vector<std::unique_ptr<AlertChannel>> channels,
                                 FindingsDb& db, Clock& clock, Logger& logger,
                                 AlertDispatcherOptions options)
    : db_(db), clock_(clock), logger_(logger), options_(std::move(options)) {
  for (std::unique_ptr<AlertChannel>& out : channels) {
    auto ch = std::make_unique<Channel>();
    // Asked before `out` is moved into the Channel, which leaves the pointer null.
    ch->name = out->Name();
    ch->out = std::move(out);
    channels_.push_back(std::move(ch));
  }
}

// Destroying a std::thread that is still joinable ends the process, so it is joined first.
AlertDispatcher::~AlertDispatcher() { Stop(); }

Status AlertDispatcher::load(Channel& ch, int64_t start) {
  Result<ChannelMark> m = db_.marks().Load(ch.name);
  if (!m.ok()) return m.error();
  if (m.value().known) {
    ch.mark = m.value().mark;
    ch.ahead = std::move(m.value().ahead);
  } else {
    ch.mark = start;
    ch.ahead.clear();
    // Saved at once: otherwise a restart before the first delivery would find no mark and start
    // after the rows stored meanwhile, which would then not be sent.
    if (Status s = db_.marks().Save(ch.name, ch.mark, {}); !s.ok()) return s.error();
  }
  // Reading resumes at the mark, so rows read but not delivered before a restart come up again;
  // read() skips those in `ahead`.
  ch.readPos = ch.mark;
  return ch.progress.Anchor(db_, ch.mark);
}

Status AlertDispatcher::Init() {
  if (Status s = db_.Follow(); !s.ok()) return s.error();
  Result<int64_t> last = db_.rows().LastId();
  if (!last.ok()) return last.error();
  std::string names;
  for (auto& ch : channels_) {
    if (Status s = load(*ch, last.value()); !s.ok()) return s.error();
    names += (names.empty() ? "" : ", ") + ch->name + " " + ch->out->Target();
  }
  logger_.Printf("Alerts on: {} (quiet period {} min)", names, options_.quietPeriod.count());
  return OkStatus();
}

bool AlertDispatcher::readFailed(const Error& e) {
  // A busy, deleted or unreadable database: tried again at the next pass, said once.
  if (!read_failed_) {
    logger_.Printf(Severity::kError, "Alerts cannot read the findings: {}", e.text());
  }
  read_failed_ = true;
  return false;
}

Status AlertDispatcher::takeOver(Channel& ch) {
  const size_t dropped = ch.pending.size();
  ch.pending.clear();
  ch.periods.clear();
  ch.classes.clear();
  // Queued alerts hold ids of the old file. Delivered now, they would enter `ahead` and hide
  // unrelated rows of the new file that have the same ids.
  ch.ready.clear();
  ch.dirty = false;
  Result<int64_t> start = db_.StartInReplacement();
  if (!start.ok()) return start.error();
  if (Status s = load(ch, start.value()); !s.ok()) return s;
  logger_.Printf(
      Severity::kWarning,
      "Alerts: event database {} was replaced; {} goes on after row {} of the new file ({} "
      "findings read from the old file not delivered)",
      db_.path(), ch.name, ch.mark, dropped);
  return OkStatus();
}

bool AlertDispatcher::read(Channel& ch, MonoTime now) {
  Result<bool> same = ch.progress.Unchanged(db_);
  if (!same.ok()) return readFailed(same.error());
  if (!same.value()) {
    if (Status s = takeOver(ch); !s.ok()) return readFailed(s.error());
  }
  if (ch.pending.size() >= kMaxPendingFindings) {
    // Full of findings gathered for quiet periods (a flood): they go now, as the alerts
    // they would have become, so that reading goes on and a new sender's first finding
    // is never stuck behind them for a whole quiet period.
    for (auto& [key, p] : ch.periods) {
      if (p.gathered.empty()) continue;
      // The period itself stays open until its end, so the sender's next findings are gathered
      // again, not alerted on singly.
      ch.ready.push_back(Alert{std::move(p.gathered), p.severalSenders});
      p.gathered.clear();
    }
    return true;
  }
  // Asks only for the room left: with 1990 findings pending, 10 rows.
  Result<std::vector<StoredFinding>> got =
      db_.rows().RowsAfter(ch.readPos, kMaxPendingFindings - ch.pending.size());
  if (!got.ok()) return readFailed(got.error());
  read_failed_ = false;
  for (StoredFinding& row : got.value()) {
    ch.readPos = row.id;
    ch.progress.Read(row);
    if (ch.ahead.contains(row.id)) continue;  // delivered before a restart
    if (ch.progress.WasHanded(row)) {
      // Delivered from the file this one replaced (a backup that holds it again).
      ch.ahead.insert(row.id);
      continue;
    }
    ch.pending.insert(row.id);
    const std::string key = SenderKey(row);
    auto it = ch.periods.find(key);
    if (it != ch.periods.end()) {
      it->second.gathered.push_back(std::move(row));
      continue;
    }
    // With a quiet period of 15 minutes, a class's first new sender at minute 0 opens a window
    // until minute 15; the 21st, at minute 4, goes to the shared period, which ends at minute 15
    // too. A fresh map entry has `opened` 0 and so gets its window here.
    ClassWindow& w = ch.classes[row.finding.kind];
    if (w.opened == 0 || now >= w.until) w = ClassWindow{now + options_.quietPeriod, 0};
    if (w.opened >= kMaxSenderAlertsPerClass) {
      // The class's further new senders: one alert of several senders when it ends.
      const std::string several = std::string(FindingKindName(row.finding.kind)) + "\n*";
      auto [p, made] = ch.periods.try_emplace(several, SenderPeriod{w.until, {}, true});
      p->second.gathered.push_back(std::move(row));
      continue;
    }
    ++w.opened;
    ch.periods.emplace(key, SenderPeriod{now + options_.quietPeriod, {}});
    ch.ready.push_back(Alert{{std::move(row)}});
  }
  return true;
}

void AlertDispatcher::closePeriods(Channel& ch, MonoTime now) {
  for (auto it = ch.periods.begin(); it != ch.periods.end();) {
    SenderPeriod& p = it->second;
    if (p.until > now) {
      ++it;
      continue;
    }
    if (p.gathered.empty()) {
      it = ch.periods.erase(it);
      continue;
    }
    ch.ready.push_back(Alert{std::move(p.gathered), p.severalSenders});
    p.gathered.clear();
    // Counted from now, not from the old end, so that a late pass still leaves a full quiet
    // period.
    p.until = now + options_.quietPeriod;
    ++it;
  }
}

void AlertDispatcher::save(Channel& ch) {
  if (!db_.open()) {
    ch.dirty = true;  // saved once the database is open again
    return;
  }
  // The mark must not pass an undelivered row. With 11 to 13 read and only 12 delivered, `pending`
  // is {11, 13}, the mark 10 and `ahead` {12}; once 11 is delivered too, the mark is 12 and
  // `ahead` is empty.
  const int64_t mark = ch.pending.empty() ? ch.readPos : *ch.pending.begin() - 1;
  ch.ahead.erase(ch.ahead.begin(), ch.ahead.upper_bound(mark));
  Status s = db_.marks().Save(ch.name, mark, ch.ahead);
  if (!s.ok()) {
    if (!ch.dirty) {
      logger_.Printf(Severity::kWarning, "Alert delivery state of {} not saved yet: {}", ch.name,
                     s.error().text());
    }
    ch.dirty = true;
    return;
  }
  ch.mark = mark;
  ch.dirty = false;
}

void AlertDispatcher::deliver(Channel& ch, MonoTime now) {
  while (!ch.ready.empty() && now >= ch.nextAttempt) {
    {
      // Held only to look at the flag: Deliver can take many seconds, and Stop must be able to set
      // the flag meanwhile.
      MutexLock lock(mu_);
      if (stopping_) return;
    }
    const Alert& alert = ch.ready.front();
    Status s = ch.out->Deliver(alert);
    now = clock_.Now();
    if (!s.ok()) {
      ch.stats.failed.fetch_add(1, std::memory_order_relaxed);
      ++ch.failures;
      logger_.Printf(Severity::kWarning,
                     "Alert delivery failed: {} {}: {}; next attempt in {} s ({} alerts waiting)",
                     ch.name, ch.out->Target(), s.error().text(), ch.pause.count(),
                     ch.ready.size());
      ch.nextAttempt = now + ch.pause;
      // The pauses run 2, 4, 8 and so on to 256, then stay at 300 seconds.
      ch.pause = std::min<std::chrono::seconds>(ch.pause * 2, kMaxRetryPause);
      return;
    }
    ch.stats.sent.fetch_add(1, std::memory_order_relaxed);
    if (ch.failures > 0) {
      logger_.Printf(Severity::kNotice, "Alert delivery recovered: {} {} after {} failed attempts",
                     ch.name, ch.out->Target(), ch.failures);
    }
    ch.failures = 0;
    ch.pause = kFirstRetryPause;
    for (const StoredFinding& f : alert.findings) {
      ch.pending.erase(f.id);
      ch.ahead.insert(f.id);
      ch.progress.Handed(f);
    }
    // `alert` refers to this element, so it is removed only after the loop. Saving after
    // acceptance means a crash in between repeats an alert instead of losing it.
    ch.ready.pop_front();
    save(ch);
  }
}

MonoTime AlertDispatcher::Step() {
  MonoTime now = clock_.Now();
  MonoTime next = now + kAlertPollInterval;
  const Status followed = db_.Follow();
  if (!followed.ok()) readFailed(followed.error());
  for (auto& ch : channels_) {
    // A replaced file is found by read() before a state left unsaved goes to it.
    if (followed.ok() && read(*ch, now) && ch->dirty) save(*ch);
    // Runs even when the database cannot be read: alerts already in memory still go out.
    closePeriods(*ch, now);
    deliver(*ch, now);
    now = clock_.Now();
    if (!ch->ready.empty()) next = std::min(next, std::max(ch->nextAttempt, now));
    for (const auto& [key, p] : ch->periods) next = std::min(next, p.until);
  }
  return next;
}

void AlertDispatcher::Start() {
  thread_ = std::thread([this] {
    MutexLock lock(mu_);
    while (!stopping_) {
      // Step locks mu_ itself in deliver.
      lock.unlock();
      const MonoTime next = Step();
      lock.lock();
      // The condition variable waits on the real clock; the pause comes from the seam.
      const auto pause = std::max(next - clock_.Now(), MonoTime::duration::zero());
      // The predicate is checked before waiting, so a Stop that came during Step is not slept
      // through.
      wake_.wait_for(lock, pause, [this]() MW_REQUIRES(mu_) { return stopping_; });
    }
  });
}

void AlertDispatcher::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

const AlertStats* AlertDispatcher::Stats(const std::string& name) const {
  for (const auto& ch : channels_) {
    if (ch->name == name) return &ch->stats;
  }
  return nullptr;
}

}  // namespace mw
