#include "alerts/alert_dispatcher.h"

#include <algorithm>

namespace mw {

AlertDispatcher::AlertDispatcher(std::vector<std::unique_ptr<AlertChannel>> channels,
                                 StoredRows& rows, DeliveryMarks& marks, Clock& clock,
                                 Logger& logger, AlertDispatcherOptions options)
    : rows_(rows), marks_(marks), clock_(clock), logger_(logger), options_(std::move(options)) {
  for (std::unique_ptr<AlertChannel>& out : channels) {
    auto ch = std::make_unique<Channel>();
    ch->name = out->Name();
    ch->out = std::move(out);
    channels_.push_back(std::move(ch));
  }
}

AlertDispatcher::~AlertDispatcher() { Stop(); }

Status AlertDispatcher::Init() {
  Result<int64_t> last = rows_.LastId();
  if (!last.ok()) return last.error();
  std::string names;
  for (auto& ch : channels_) {
    Result<ChannelMark> m = marks_.Load(ch->name);
    if (!m.ok()) return m.error();
    if (m.value().known) {
      ch->mark = m.value().mark;
      ch->ahead = std::move(m.value().ahead);
    } else {
      ch->mark = last.value();
      if (Status s = marks_.Save(ch->name, ch->mark, {}); !s.ok()) return s.error();
    }
    ch->readPos = ch->mark;
    names += (names.empty() ? "" : ", ") + ch->name + " " + ch->out->Target();
  }
  logger_.Printf("Alerts on: {} (quiet period {} min)", names, options_.quietPeriod.count());
  return OkStatus();
}

void AlertDispatcher::read(Channel& ch, MonoTime now) {
  if (ch.pending.size() >= kMaxPendingFindings) return;
  Result<std::vector<StoredFinding>> got =
      rows_.RowsAfter(ch.readPos, kMaxPendingFindings - ch.pending.size());
  if (!got.ok()) {
    // A busy or replaced database: tried again at the next pass, said once.
    if (!read_failed_) logger_.Printf("Alerts cannot read the findings: {}", got.error().text());
    read_failed_ = true;
    return;
  }
  read_failed_ = false;
  for (StoredFinding& row : got.value()) {
    ch.readPos = row.id;
    if (ch.ahead.contains(row.id)) continue;  // delivered before a restart
    ch.pending.insert(row.id);
    const std::string key = SenderKey(row);
    auto it = ch.periods.find(key);
    if (it != ch.periods.end()) {
      it->second.gathered.push_back(std::move(row));
      continue;
    }
    ch.periods.emplace(key, SenderPeriod{now + options_.quietPeriod, {}});
    ch.ready.push_back(Alert{{std::move(row)}});
  }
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
    ch.ready.push_back(Alert{std::move(p.gathered)});
    p.gathered.clear();
    p.until = now + options_.quietPeriod;
    ++it;
  }
}

void AlertDispatcher::save(Channel& ch) {
  const int64_t mark = ch.pending.empty() ? ch.readPos : *ch.pending.begin() - 1;
  ch.ahead.erase(ch.ahead.begin(), ch.ahead.upper_bound(mark));
  Status s = marks_.Save(ch.name, mark, ch.ahead);
  if (!s.ok()) {
    if (!ch.dirty) {
      logger_.Printf("Alert delivery state of {} not saved yet: {}", ch.name, s.error().text());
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
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    const Alert& alert = ch.ready.front();
    Status s = ch.out->Deliver(alert);
    now = clock_.Now();
    if (!s.ok()) {
      ch.stats.failed.fetch_add(1, std::memory_order_relaxed);
      ++ch.failures;
      logger_.Printf("Alert delivery failed: {} {}: {}; next attempt in {} s ({} alerts waiting)",
                     ch.name, ch.out->Target(), s.error().text(), ch.pause.count(),
                     ch.ready.size());
      ch.nextAttempt = now + ch.pause;
      ch.pause = std::min<std::chrono::seconds>(ch.pause * 2, kMaxRetryPause);
      return;
    }
    ch.stats.sent.fetch_add(1, std::memory_order_relaxed);
    if (ch.failures > 0) {
      logger_.Printf("Alert delivery recovered: {} {} after {} failed attempts", ch.name,
                     ch.out->Target(), ch.failures);
    }
    ch.failures = 0;
    ch.pause = kFirstRetryPause;
    for (const StoredFinding& f : alert.findings) {
      ch.pending.erase(f.id);
      ch.ahead.insert(f.id);
    }
    ch.ready.pop_front();
    save(ch);
  }
}

MonoTime AlertDispatcher::Step() {
  MonoTime now = clock_.Now();
  MonoTime next = now + kAlertPollInterval;
  for (auto& ch : channels_) {
    if (ch->dirty) save(*ch);
    read(*ch, now);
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
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
      lock.unlock();
      const MonoTime next = Step();
      lock.lock();
      // The condition variable waits on the real clock; the pause comes from the seam.
      const auto pause = std::max(next - clock_.Now(), MonoTime::duration::zero());
      wake_.wait_for(lock, pause, [this] { return stopping_; });
    }
  });
}

void AlertDispatcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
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
