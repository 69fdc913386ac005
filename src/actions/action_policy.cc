#include "actions/action_policy.h"

#include <algorithm>
#include <vector>

#include "finding/account_rules.h"

namespace mw {

ActionKind ConfiguredAction(const ActionsConfig& actions, FindingKind kind) {
  switch (kind) {
    case FindingKind::kLocalScript:
      return actions.localScript;
    case FindingKind::kLocalRelay:
      return actions.localRelay;
    case FindingKind::kAuthenticated:
      return actions.authenticated;
    case FindingKind::kDirectSmtp:
      return actions.directSmtp;
    case FindingKind::kAccount:
      return actions.account;
    case FindingKind::kForgedLogLines:
      // Nothing to hold or suspend by: the finding names an account, not a sender.
    case FindingKind::kOther:
      return ActionKind::kNone;
  }
  return ActionKind::kNone;
}

Result<ActionSubject> SubjectOf(const Finding& f) {
  const Error no_account("no account in the row");
  ActionSubject s{.kind = f.kind,
                  .account = f.account,
                  .uid = f.uid,
                  .sender = f.sender,
                  .submitter = f.kind == FindingKind::kLocalScript ? f.submitter : std::string()};
  switch (f.kind) {
    case FindingKind::kLocalScript:
    case FindingKind::kLocalRelay:
    case FindingKind::kAccount:
      if (f.account.empty()) return no_account;
      s.who = f.kind == FindingKind::kLocalScript  ? f.cwd
              : f.kind == FindingKind::kLocalRelay ? f.sender
                                                   : f.account;
      break;
    case FindingKind::kAuthenticated:
      // The action is on the login the finding counted (the account column names the
      // hosting account behind it, which may have many).
      s.account = std::string(LoginName(f.authsender));
      if (s.account.empty()) return no_account;
      s.who = s.account;
      break;
    case FindingKind::kDirectSmtp:
      if (!f.uid.has_value() || *f.uid < 0) return no_account;
      s.who = f.account.empty() ? std::to_string(*f.uid) : f.account;
      break;
    case FindingKind::kForgedLogLines:
    case FindingKind::kOther:
      return no_account;
  }
  if (f.kind == FindingKind::kLocalScript && !s.submitter.empty()) {
    LocalScriptKey(f.cwd, s.submitter, &s.counter);
  } else {
    s.counter = s.who;
  }
  return s;
}

std::string ActionPolicy::exclusion(const ActionSubject& s, const Config& config) {
  if (config.EmailMap.contains(s.account)) return "whitelisted";
  // A whitelisted directory covers only the system's own accounts, never a customer's
  // script standing in it, and those are excluded here by their account.
  if (s.account == "root") return "system account";
  const int64_t first_normal = accounts_.FirstNormalUid();
  if (s.kind == FindingKind::kDirectSmtp) {
    return s.uid.has_value() && *s.uid >= first_normal ? "" : "system account";
  }
  const bool local = s.kind != FindingKind::kAuthenticated;
  // A login with '@' is a mailbox, not an account of this host; a bare login (cPanel's
  // own account logins) may be one.
  if (!local && s.account.find('@') != std::string::npos) return "";
  Result<std::optional<int64_t>> uid = accounts_.UidOf(s.account);
  if (!uid.ok()) return "account lookup failed";
  if (!uid.value().has_value()) return local ? "unknown account" : "";
  return *uid.value() >= first_normal ? "" : "system account";
}

void ActionPolicy::forgetOld(MonoTime now, std::chrono::minutes quiet) {
  if (last_.size() < kMaxRemembered) return;
  std::erase_if(last_, [&](const auto& e) { return now - e.second >= quiet; });
  if (last_.size() < kMaxRemembered) return;
  // Still full within one quiet period: forget the older half.
  std::vector<MonoTime> times;
  times.reserve(last_.size());
  for (const auto& e : last_) times.push_back(e.second);
  auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), mid, times.end());
  const MonoTime cut = *mid;
  std::erase_if(last_, [&](const auto& e) { return e.second <= cut; });
}

ActionDecision ActionPolicy::Decide(const ActionSubject& s, const Config& config) {
  const ActionKind action = ConfiguredAction(config.actions, s.kind);
  if (action == ActionKind::kNone) return {};
  if (action == ActionKind::kHold && s.kind == FindingKind::kDirectSmtp) {
    return {.skipped = "hold has no meaning for direct_smtp"};
  }
  if (std::string why = exclusion(s, config); !why.empty()) return {.skipped = why};

  const MonoTime now = clock_.Now();
  const std::chrono::minutes quiet(config.alerts.quietMinutes > 0 ? config.alerts.quietMinutes
                                                                  : kDefaultQuietMinutes);
  const std::string key =
      std::string(FindingKindName(s.kind)) + "\n" + (s.counter.empty() ? s.who : s.counter);
  if (auto it = last_.find(key); it != last_.end() && now - it->second < quiet) {
    return {.skipped = "quiet period"};
  }
  forgetOld(now, quiet);
  last_[key] = now;
  return {.action = action};
}

}  // namespace mw
