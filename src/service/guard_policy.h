// The connection hook's policy from the configuration: the watched ports and the
// accounts and groups whose connects pass (root, Exim's own accounts, the configured
// ones), names resolved to IDs through the Accounts seam.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "platform/accounts.h"
#include "platform/connect_hook.h"

namespace mw {

// The accounts Exim delivers as on the distributions it ships with; each one that exists
// is allowed.
inline constexpr std::array<std::string_view, 3> kEximAccounts = {"Debian-exim", "exim",
                                                                  "mailnull"};

// What the unit must grant for the hook, and the drop-in the package ships that does.
inline constexpr std::string_view kGuardCapabilities = "CAP_BPF, CAP_NET_ADMIN and CAP_PERFMON";
inline constexpr std::string_view kGuardDropIn =
    "/usr/share/doc/mailwarden/examples/connect-guard.conf";

struct GuardPolicy {
  ConnectPolicy policy;
  // Configured names that name no account or group: one text per name, for a record.
  std::vector<std::string> unknown;
};

GuardPolicy BuildGuardPolicy(const Config& config, Accounts& accounts);

// Where the hook is attached: the configured directory, else the cgroup v2 root.
Result<std::string> GuardCgroupDir(const GuardConfig& guard);

}  // namespace mw
