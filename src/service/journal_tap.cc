/*
 * Copies service-log records into the journal and passes findings on to the event store. SaveDB
 * prepares what it will tell of a finding, hands the finding to the next sink, then sends the
 * journal entry and updates the last time, the count and the metrics. Calls to SaveDB share one
 * gate and may overlap; Close takes that gate exclusively.
 */
#include "service/journal_tap.h"

#include <optional>

#include "common/shown_text.h"
#include "service/metrics_exposition.h"

namespace mw {
void JournalMirror::OnRecord(Severity severity, std::string_view message) {
  std::string text(message);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  journal_.Send({{"MESSAGE", std::move(text)},
                 {"PRIORITY", std::to_string(static_cast<int>(severity))},
                 {"SYSLOG_IDENTIFIER", "mailwarden"}});
}

JournalFields FindingJournalFields(const Finding& f) {
  // Every value comes from the Exim log or the process table: shown escaped, like the
  // service log, since journalctl prints the fields to a terminal.
  std::string source = ShownText(f.source);
  const std::string sender = ShownText(f.sender);
  const std::string interval = ShownText(f.timeinterval);
  // Only MESSAGE drops the leading spaces; MAILWARDEN_SOURCE keeps them. The view points into
  // `source`, which must stay unchanged until the text is built.
  std::string_view trimmed = source;
  while (trimmed.starts_with(' ')) trimmed.remove_prefix(1);
  return {{"MESSAGE", "finding: " + sender + " " + interval + " (" + std::string(trimmed) + ")"},
          {"MESSAGE_ID", std::string(kFindingMessageId)},
          {"PRIORITY", "4"},
          {"SYSLOG_IDENTIFIER", "mailwarden"},
          {"MAILWARDEN_SENDER", sender},
          {"MAILWARDEN_SOURCE", source},
          {"MAILWARDEN_INTERVAL", interval},
          {"MAILWARDEN_EXIM_ID", ShownText(f.reference_id)},
          {"MAILWARDEN_CWD", ShownText(f.cwd)},
          {"MAILWARDEN_AUTHSENDER", ShownText(f.authsender)},
          {"MAILWARDEN_REMARKS", ShownText(f.remarks)},
          {"MAILWARDEN_TIME", ShownText(f.time)}};
}

FindingTap::FindingTap(FindingSink& next, Journal* journal, const Clock& clock)
    : next_(next), journal_(journal), clock_(clock) {}

void FindingTap::SaveDB(const Finding& finding) { SaveDB(Finding(finding)); }

void FindingTap::SaveDB(Finding&& finding) {
  // Held to the end of the call, so Close waits for the journal entry and the counters as well as
  // the store.
  ReaderMutexLock lock(gate_);
  if (closed_) return;
  // What is told of the finding after the store has it, taken before the store takes it.
  std::optional<JournalFields> fields;
  if (journal_ != nullptr) fields = FindingJournalFields(finding);
  const FindingKind kind = finding.kind;
  // Copied before the move below, which may empty the finding's strings, and only when metrics
  // will use it.
  std::string interval = metrics_ != nullptr ? finding.timeinterval : std::string();
  next_.SaveDB(std::move(finding));
  if (fields) journal_->Send(*fields);
  {
    // The gate is only shared here, so two SaveDB calls could otherwise write last_ at the same
    // time.
    MutexLock last(last_mu_);
    last_ = FormatEximStamp(clock_.WallNow());
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  if (metrics_ != nullptr) metrics_->findings.Add({FindingClassName(kind), interval});
}

void FindingTap::Close() {
  MutexLock lock(gate_);
  closed_ = true;
}

std::string FindingTap::LastFindingTime() const {
  MutexLock lock(last_mu_);
  return last_;
}

}  // namespace mw
