// A bound on how many findings reach the store, in front of it: every producer of
// findings (the log rules, the parser's forged-line findings, the packet monitor and the
// connection hook in the service; the same rules in `mailwarden replay`) hands its
// findings to one FindingRateLimit, so a flood gives the same rows in both.
//
// Per key and class: the first finding of a key (FoldKey: whom the rules counted, and the
// rule that fired, so an hour's and a minute's finding of one climb both pass) within
// kFoldPeriod passes at once; later ones within that period are folded into a count. When
// the period ends (seen at the next finding or at a sweep, FlushDue) a key with folded
// findings gets one summary row: the last folded finding, its remarks replaced by
// kFoldedRemarks, and one record (kFoldedRecord). A sender that goes on makes one row
// and one summary per period instead of one row a minute, and the alerts and actions,
// which read the rows, never fall behind a flood of one sender's findings.
//
// Per class, for the classes whose key an attacker can vary at will (kClassBounded: a
// forged finding's directory is what its customer chose): at most kClassBound
// keys of the class pass within a period of the class; the rest of the class is folded
// into one count with a summary row of its own (kClassFoldedRemarks,
// kClassFoldedRecord) and one record when the bound is reached (kClassBoundRecord). No
// class that is not bounded is ever delayed by another's flood.
//
// Memory: at most kMaxFoldKeys keys and kMaxFoldedBytes of folded findings are kept;
// beyond either, the oldest key's summary is written early (nothing is lost, a summary
// only comes sooner). Thread: any; one mutex, taken after the rules' locks and before
// the store's queue lock, held while a finding or summary is handed on, so rows keep
// the order of the calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/thread_annotations.h"
#include "finding/finding_sink.h"
#include "log/logger.h"
#include "platform/clock.h"

namespace mw {

inline constexpr std::chrono::minutes kFoldPeriod{10};
inline constexpr size_t kClassBound = 20;
inline constexpr size_t kMaxFoldKeys = 10'000;
inline constexpr size_t kMaxFoldedBytes = 16 << 20;

// The remarks of a key's summary row: the number folded, the minutes it covers.
inline constexpr std::string_view kFoldedRemarks =
    "Folded: {} more findings of this sender in {} min";
// The remarks of a class's summary row: the number folded, the minutes.
inline constexpr std::string_view kClassFoldedRemarks =
    "Folded: {} more findings of this class in {} min";
// Records: class, key, number folded, minutes; bound, class, minutes; class, number
// folded, minutes.
inline constexpr std::string_view kFoldedRecord =
    "Findings folded: {} {}: {} more findings in {} min, stored as one summary row";
inline constexpr std::string_view kClassBoundRecord =
    "Findings folded: more than {} {} findings in {} min; the rest of the class is counted "
    "into one summary row";
inline constexpr std::string_view kClassFoldedRecord =
    "Findings folded: {}: {} more findings of the class in {} min, stored as one summary row";

// Whom a finding is about, as the rules counted it (a local script's or a forged
// directory line's directory, a relay's envelope sender, an authenticated login, an
// account finding's account, a direct connection's account or UID), then '\n' and the
// rule that fired (its interval text).
std::string FoldKey(const Finding& finding);
// The classes bounded as a whole (see above).
bool ClassBounded(FindingKind kind);
// The classes folded at all: not direct_smtp, whose detectors (packet monitor, connection
// hook) bound their findings per account themselves and report each attempt.
bool Folded(FindingKind kind);

class FindingRateLimit final : public FindingSink {
 public:
  // `next`, `clock` and `logger` must outlive this.
  FindingRateLimit(FindingSink& next, const Clock& clock, Logger& logger);

  void SaveDB(const Finding& finding) override;
  void SaveDB(Finding&& finding) override;
  std::string ReportInterval() const override { return next_.ReportInterval(); }

  // Writes the summaries of the periods that have ended. Any thread (the housekeeping
  // sweep, replay's sweeps).
  void FlushDue();
  // Writes every summary still pending, ended or not (at stop, at the end of a replay).
  void FlushAll();

  size_t Keys() const;

 private:
  struct Entry {
    MonoTime start;
    std::string key;  // class name, '\n', FoldKey
    FindingKind kind = FindingKind::kOther;
    size_t folded = 0;
    std::optional<Finding> last;  // the last folded finding
  };
  struct ClassWindow {
    MonoTime start;
    size_t passed = 0;
    size_t folded = 0;
    std::optional<Finding> last;  // the last folded finding (one per class: not in bytes_)
  };

  void expire(MonoTime now, bool all) MW_REQUIRES(mu_);
  void summarize(Entry& e) MW_REQUIRES(mu_);
  void summarizeClass(ClassWindow& w) MW_REQUIRES(mu_);
  // Keeps `f` as the last folded finding of an entry.
  void keep(Entry& e, Finding&& f) MW_REQUIRES(mu_);
  // Writes the oldest keys' summaries early while over kMaxFoldKeys or kMaxFoldedBytes.
  void trim() MW_REQUIRES(mu_);

  FindingSink& next_;
  const Clock& clock_;
  Logger& logger_;
  mutable Mutex mu_;
  std::list<Entry> order_ MW_GUARDED_BY(mu_);  // by start, oldest first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_ MW_GUARDED_BY(mu_);
  std::unordered_map<int, ClassWindow> classes_ MW_GUARDED_BY(mu_);
  size_t bytes_ MW_GUARDED_BY(mu_) = 0;  // of the folded findings kept
};

}  // namespace mw
