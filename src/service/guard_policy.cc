/*
 * Builds the connection hook's policy at the start and again on a reload while the hook is
 * attached. A name that gives no ID never fails the build: it is left out of the allowed lists
 * and, if configured, returned as text for the caller to log.
 */
#include "service/guard_policy.h"

#include <algorithm>

namespace mw {

namespace {

void AddId(std::vector<uint32_t>& ids, int64_t id) {
  const auto v = static_cast<uint32_t>(id);
  // Keeps the first copy: adding 0 to {0, 93} changes nothing.
  if (std::find(ids.begin(), ids.end(), v) == ids.end()) ids.push_back(v);
}

}  // namespace

GuardPolicy BuildGuardPolicy(const Config& config, Accounts& accounts) {
  GuardPolicy out;
  ConnectPolicy& p = out.policy;
  // Every mode but kBlock gives false here; a reload passes in the mode of the start.
  p.block = config.guard.mode == GuardMode::kBlock;
  p.dry_run = config.guard.dryRun;
  p.ports = config.directSmtpPorts;
  AddId(p.allowed_uids, 0);
  for (std::string_view name : kEximAccounts) {
    Result<std::optional<int64_t>> uid = accounts.UidOf(std::string(name));
    // Skipped silently when absent, as these names are built in, not configured.
    if (uid.ok() && uid.value()) AddId(p.allowed_uids, *uid.value());
  }
  for (const std::string& name : config.guard.allowUsers) {
    Result<std::optional<int64_t>> uid = accounts.UidOf(name);
    // A failed lookup also leaves the user not allowed; the error text in parentheses tells it
    // from a name that does not exist.
    if (!uid.ok()) {
      out.unknown.push_back("user " + name + " (" + uid.error().text() + ")");
    } else if (!uid.value()) {
      out.unknown.push_back("user " + name);
    } else {
      AddId(p.allowed_uids, *uid.value());
    }
  }
  for (const std::string& name : config.guard.allowGroups) {
    Result<std::optional<int64_t>> gid = accounts.GidOf(name);
    if (!gid.ok()) {
      out.unknown.push_back("group " + name + " (" + gid.error().text() + ")");
    } else if (!gid.value()) {
      out.unknown.push_back("group " + name);
    } else {
      AddId(p.allowed_gids, *gid.value());
    }
  }
  return out;
}

Result<std::string> GuardCgroupDir(const GuardConfig& guard) {
  // Returned as configured, so an error can come only from the default root's lookup.
  if (!guard.cgroup.empty()) return guard.cgroup;
  return DefaultCgroupRoot();
}

}  // namespace mw
