// The service's records and findings in the journal, and the gate that closes the
// event store at shutdown.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "common/metrics.h"
#include "common/thread_annotations.h"
#include "finding/finding_sink.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/systemd.h"

namespace mw {

// journalctl MESSAGE_ID=<this> lists every finding of every start.
inline constexpr std::string_view kFindingMessageId = "8d1f5c2e7a4b4f0c9e3d6a1b2c4f7e90";

// Sends every service-log record to the journal as one entry (MESSAGE= the record's
// message as written to the file, outside text escaped, without its final line feeds;
// SYSLOG_IDENTIFIER=mailwarden; PRIORITY the record's severity).
class JournalMirror final : public RecordObserver {
 public:
  explicit JournalMirror(Journal& journal) : journal_(journal) {}
  void OnRecord(Severity severity, std::string_view message) override;

 private:
  Journal& journal_;
};

// The fields of a finding's journal entry: MESSAGE, MESSAGE_ID, PRIORITY,
// SYSLOG_IDENTIFIER and MAILWARDEN_{SENDER,SOURCE,INTERVAL,EXIM_ID,CWD,AUTHSENDER,
// REMARKS,TIME}. The finding's texts are shown with control characters, bidirectional
// controls and bytes that are not UTF-8 escaped (common/shown_text.h); the stored row
// keeps them as they are.
JournalFields FindingJournalFields(const Finding& finding);

// In front of the event store: hands each finding on, gives it a journal entry with
// its fields, and counts it for the state file. After Close no finding reaches the
// store any more.
class FindingTap final : public FindingSink {
 public:
  // `journal` may be null (no journal).
  FindingTap(FindingSink& next, Journal* journal, const Clock& clock);

  // Counts each finding by class and interval in `metrics` (null: none). Set before the
  // first finding; `metrics` must outlive the tap.
  void SetMetrics(ServiceMetrics* metrics) { metrics_ = metrics; }

  void SaveDB(const Finding& finding) override;
  void SaveDB(Finding&& finding) override;
  std::string ReportInterval() const override { return next_.ReportInterval(); }

  // Waits for the SaveDB calls in progress to finish; later ones are dropped unstored.
  void Close();

  // Local time ("YYYY-MM-DD HH:MM:SS") of the latest finding, empty before the first.
  std::string LastFindingTime() const;
  int64_t FindingCount() const { return count_.load(std::memory_order_relaxed); }

 private:
  FindingSink& next_;
  Journal* journal_;
  ServiceMetrics* metrics_ = nullptr;
  const Clock& clock_;
  SharedMutex gate_;  // shared by SaveDB, exclusive by Close
  bool closed_ MW_GUARDED_BY(gate_) = false;
  mutable Mutex last_mu_;
  std::string last_ MW_GUARDED_BY(last_mu_);
  std::atomic<int64_t> count_{0};
};

}  // namespace mw
