#include "actions/sender_hold.h"

#include <optional>
#include <string>
#include <vector>

namespace mw {

bool HoldSelects(const ActionSubject& s, const SpoolHeader& h) {
  switch (s.kind) {
    case FindingKind::kLocalScript:
      return h.local && h.login == s.account;
    case FindingKind::kLocalRelay:
      return h.local && h.login == s.account && h.sender == s.sender;
    case FindingKind::kAuthenticated:
      return h.smtpAuth && h.authId == s.account;
    case FindingKind::kDirectSmtp:
    case FindingKind::kForgedLogLines:
      return false;
  }
  return false;
}

Result<HoldReport> HoldSenderMessages(EximQueue& queue, const ActionSubject& subject, bool dry_run,
                                      size_t max_examined) {
  Result<std::vector<QueuedMessage>> listed = queue.List();
  if (!listed.ok()) return listed.error();
  HoldReport report;
  std::vector<std::string> selected;
  std::optional<Error> first_error;
  size_t tried = 0;
  for (const QueuedMessage& m : listed.value()) {
    if (m.frozen) continue;
    if (tried == max_examined) break;
    ++tried;
    Result<SpoolHeader> h = queue.Header(m.id);
    if (!h.ok()) {
      // Delivered or removed meanwhile, most likely.
      if (!first_error) first_error = h.error();
      continue;
    }
    ++report.examined;
    if (h.value().frozen || !HoldSelects(subject, h.value())) continue;
    selected.push_back(m.id);
  }
  if (tried > 0 && report.examined == 0 && first_error) return *first_error;
  report.selected = selected.size();
  if (dry_run || selected.empty()) return report;
  Result<size_t> frozen = queue.Freeze(selected);
  if (!frozen.ok()) return frozen.error();
  report.frozen = frozen.value();
  return report;
}

}  // namespace mw
