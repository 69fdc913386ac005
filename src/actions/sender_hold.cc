#include "actions/sender_hold.h"

#include <optional>
#include <unordered_set>

namespace mw {

bool HoldSelects(const ActionSubject& s, const SpoolHeader& h) {
  switch (s.kind) {
    case FindingKind::kLocalScript:
      // Its submitter, which a shared web user may be in the account's directory (rows
      // stored before the submitter column: the account).
      return h.local && h.login == (s.submitter.empty() ? s.account : s.submitter);
    case FindingKind::kAccount:
      // An account finding's IDs are held where the account submitted them itself; its
      // logins' mail is held through the logins' own findings.
      return h.local && h.login == s.account;
    case FindingKind::kLocalRelay:
      return h.local && h.login == s.account && h.sender == s.sender;
    case FindingKind::kAuthenticated:
      return h.smtpAuth && h.authId == s.account;
    case FindingKind::kDirectSmtp:
    case FindingKind::kForgedLogLines:
    case FindingKind::kOther:
      return false;
  }
  return false;
}

bool SpoolProves(const HoldReport& r) { return r.counted > 0 && r.proven * 2 >= r.counted; }

Result<HoldReport> HoldCountedMessages(EximQueue& queue, const ActionSubject& subject,
                                       const std::vector<std::string>& candidates, bool dry_run) {
  HoldReport report;
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (const std::string& id : candidates) {
    if (seen.insert(id).second) distinct.push_back(id);
  }
  report.counted = distinct.size();
  std::vector<std::string> selected;
  std::optional<Error> first_error;
  size_t answered = 0;  // headers Exim gave, or said were gone
  for (const std::string& id : distinct) {
    // More than half unproven: no header read now can prove the finding, and a flood of
    // invented IDs costs only about half their number in calls of Exim.
    if (report.unproven * 2 > report.counted) break;
    // An ID not in Exim's form came from no arrival line; it is never passed to Exim.
    if (!IsEximMessageId(id)) {
      ++report.unproven;
      continue;
    }
    Result<std::optional<SpoolHeader>> h = queue.Header(id);
    if (!h.ok()) {
      if (!first_error) first_error = h.error();
      ++report.unproven;
      continue;
    }
    ++answered;
    if (!h.value().has_value()) {
      ++report.unproven;
      continue;
    }
    ++report.queued;
    const SpoolHeader& header = *h.value();
    const bool subjects = HoldSelects(subject, header);
    if (subjects) {
      ++report.proven;
    } else {
      ++report.unproven;
    }
    if (header.frozen) {
      ++report.wasFrozen;
      continue;
    }
    if (subjects) selected.push_back(id);
  }
  if (answered == 0 && first_error) return *first_error;
  report.selected = selected.size();
  if (dry_run || selected.empty() || !SpoolProves(report)) return report;
  Result<size_t> frozen = queue.Freeze(selected);
  if (!frozen.ok()) return frozen.error();
  report.frozen = frozen.value();
  return report;
}

std::string NothingToHold(const HoldReport& r) {
  if (r.counted == 0) return "no counted messages stored with the finding";
  const std::string counted =
      std::to_string(r.counted) + (r.counted == 1 ? " counted message" : " counted messages");
  if (r.queued == 0 && r.unproven == r.counted) {
    return "none of the " + counted + " is still queued";
  }
  if (!SpoolProves(r)) {
    return std::to_string(r.unproven) + " of the " + counted +
           (r.unproven == 1 ? " is not" : " are not") + std::string(kNoSpoolProof);
  }
  const std::string of = std::to_string(r.queued) + " of the " + counted;
  const char* are = r.queued == 1 ? " is" : " are";
  if (r.wasFrozen == r.queued) return of + are + " still queued, all frozen already";
  const size_t unfrozen = r.queued - r.wasFrozen;
  return std::to_string(unfrozen) + " of the " + counted + (unfrozen == 1 ? " is" : " are") +
         " still queued unfrozen, none confirmed as the sender's by its spool header";
}

}  // namespace mw
