// Counters of what the service does, for the metrics listener. main makes one
// ServiceMetrics and hands it to each subsystem, which only adds to its own counters; how
// they are exposed is decided above every subsystem (service/metrics_exposition.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_annotations.h"

namespace mw {

// A count that only grows. One relaxed atomic add: cheap enough for every log line.
class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Counters told apart by label values (a channel, a class and an interval). A series is
// made on its first use. Label values may come from outside (a channel name, an interval
// built from the configuration), so at most kMaxSeries series are kept: later new ones are
// counted in one series whose every value is "other". For rare events (findings, alerts),
// not for every line: each Add takes a lock.
class LabeledCounter {
 public:
  static constexpr size_t kMaxSeries = 256;
  static constexpr std::string_view kOverflowValue = "other";

  explicit LabeledCounter(std::initializer_list<std::string_view> label_names)
      : names_(label_names.begin(), label_names.end()) {}

  // `values` has one value per label name, in the same order; missing ones are empty.
  void Add(std::initializer_list<std::string_view> values, uint64_t n = 1) {
    std::vector<std::string> key(names_.size());
    size_t i = 0;
    for (std::string_view v : values) {
      if (i == key.size()) break;
      key[i++] = std::string(v);
    }
    MutexLock lock(mu_);
    auto it = series_.find(key);
    if (it == series_.end()) {
      if (series_.size() >= kMaxSeries) {
        key.assign(names_.size(), std::string(kOverflowValue));
      }
      it = series_.try_emplace(std::move(key), 0).first;
    }
    it->second += n;
  }

  struct Series {
    std::vector<std::string> values;
    uint64_t value = 0;
  };
  // Every series, ordered by its values.
  std::vector<Series> Snapshot() const {
    std::vector<Series> out;
    MutexLock lock(mu_);
    out.reserve(series_.size());
    for (const auto& [values, value] : series_) out.push_back(Series{values, value});
    return out;
  }
  const std::vector<std::string>& LabelNames() const { return names_; }

 private:
  const std::vector<std::string> names_;
  mutable Mutex mu_;
  std::map<std::vector<std::string>, uint64_t> series_ MW_GUARDED_BY(mu_);
};

// Every counter the service keeps for the metrics listener. Label values used by the
// service: class = authenticated | local_script | local_relay | direct_smtp; interval = the
// row's timeinterval ("50/h", "10/m", "per attempt"); reason = queue | kernel.
struct ServiceMetrics {
  Counter linesRead;  // Exim log lines handed to the parser
  // Arrivals counted in a sender's windows, by class (one atomic each: the hot path).
  Counter arrivalsAuthenticated;
  Counter arrivalsLocalScript;
  Counter arrivalsLocalRelay;
  LabeledCounter findings{"class", "interval"};
  Counter databaseErrors;                // failed inserts of a finding (each attempt)
  Counter framesCaptured;                // frames the kernel filter passed to a capture thread
  Counter synsInspected;                 // SYNs to a watched port judged by the inspector
  LabeledCounter synsDropped{"reason"};  // queue: inspection queue full; kernel: socket queue
};

}  // namespace mw
