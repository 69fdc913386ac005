// Whom an automatic action is about, and whether to act: the per-class setting, the
// accounts that are never acted on, and at most one action per sender per quiet period.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>

#include "common/result.h"
#include "config/app_config.h"
#include "finding/finding.h"
#include "platform/accounts.h"
#include "platform/clock.h"

namespace mw {

// A stored finding's sender, as the row's typed columns name it (the account and UID
// its detector filled in); nothing is read back out of the row's texts.
struct ActionSubject {
  FindingKind kind = FindingKind::kLocalScript;
  // What the rules counted: the directory of a local script, the envelope sender of a
  // local relay, the login of an authenticated user, the account of a direct
  // connection or of an account finding. At most one action per class and this text per quiet
  // period.
  std::string who;
  // The account the action is on: the row's account (a local script's directory owner,
  // the Exim user of a local relay, the account of an account finding, the account that
  // opened a connection); for an authenticated user the SMTP login (LoginName of the
  // authsender column).
  std::string account;
  std::optional<int64_t> uid;  // the uid column (direct_smtp: always there)
  std::string sender;          // the envelope sender (local relay: what is held)
  // A local script's submitter (the submitter column: its U=, which may be a shared web
  // user in the account's directory): whose spool headers a hold confirms. Empty for
  // other classes and for rows stored before the column.
  std::string submitter;
  // The key the rules counted under (CountedMessageSource::CountedAfter): a local
  // script's directory and submitter (LocalScriptKey), else `who`. At most one action
  // per class and counter per quiet period.
  std::string counter;
};

// Errors: "no account in the row" when the row's account column is empty (a row stored
// before the column existed, or a local arrival without U=), a direct connection's has
// no UID, or the class names no sender to act on.
Result<ActionSubject> SubjectOf(const Finding& finding);

// What to do about one finding: an action, or nothing (with the reason when an action
// was configured but is not taken).
struct ActionDecision {
  ActionKind action = ActionKind::kNone;
  std::string skipped;  // "whitelisted", "system account", ... when not acting
  bool operator==(const ActionDecision&) const = default;
};

// For test failure messages: "hold", "command", or "none (<reason>)".
inline std::ostream& operator<<(std::ostream& os, const ActionDecision& d) {
  os << ActionKindName(d.action);
  if (!d.skipped.empty()) os << " (" << d.skipped << ")";
  return os;
}

// The action configured for a finding class.
ActionKind ConfiguredAction(const ActionsConfig& actions, FindingKind kind);

// Remembers when each sender was last acted on. Not thread-safe: one worker uses it.
class ActionPolicy {
 public:
  // Senders remembered at most; beyond it the ones acted on longest ago are forgotten.
  static constexpr size_t kMaxRemembered = 10'000;

  ActionPolicy(const Clock& clock, Accounts& accounts) : clock_(clock), accounts_(accounts) {}

  // Decides, in this order: the class's setting ("none": no action and no reason); an
  // account in whitelist_emailids, or the built-in names ("whitelisted"); root, an
  // account below the first normal user ID, or a local account that does not exist
  // ("system account", "unknown account"); an action on the same sender within the
  // quiet period ("quiet period"). A decision to act starts the sender's quiet period.
  ActionDecision Decide(const ActionSubject& subject, const Config& config);

  size_t Remembered() const { return last_.size(); }

 private:
  // Empty when the account may be acted on, else why not.
  std::string exclusion(const ActionSubject& subject, const Config& config);
  void forgetOld(MonoTime now, std::chrono::minutes quiet);

  const Clock& clock_;
  Accounts& accounts_;
  std::unordered_map<std::string, MonoTime> last_;  // class + '\n' + who
};

}  // namespace mw
