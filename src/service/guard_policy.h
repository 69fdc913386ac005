// The connection hook's policy from the configuration: the watched ports and the
// accounts and groups whose connects pass (root, Exim's own accounts, the configured
// ones), names resolved to IDs through the Accounts seam.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "config/defaults.h"
#include "platform/accounts.h"
#include "platform/connect_hook.h"

namespace mw {

// Exim's own accounts (kEximAccounts, config/defaults.h): each one that exists is allowed.

// What the unit must grant for the hook.
inline constexpr std::string_view kGuardCapabilities = "CAP_BPF, CAP_NET_ADMIN and CAP_PERFMON";

// The unit drop-in that grants it, which `mailwarden unit-generator` (the systemd
// generator mailwarden-generator) writes when direct_smtp_guard is detect or block, and
// where systemd's generator output puts it.
inline constexpr std::string_view kGuardDropInName = "mailwarden.service.d/connect-guard.conf";
inline constexpr std::string_view kGuardGeneratedDropIn =
    "/run/systemd/generator/mailwarden.service.d/connect-guard.conf";
inline constexpr std::string_view kGuardDropInText =
    R"(# mailwarden: what the connection hook (direct_smtp_guard in daz_conf.json) needs on top
# of the unit. Written by the generator mailwarden-generator at boot and at each
# systemctl daemon-reload while direct_smtp_guard is detect or block, and left out
# otherwise: set the mode, then systemctl daemon-reload && systemctl restart mailwarden.
# Without it the hook cannot load, the service says so in one record and finds direct
# SMTP by packet capture instead (blocking nothing).
[Service]
#   CAP_BPF        create the hook's maps and ring buffer, load its program;
#   CAP_NET_ADMIN  load and attach a cgroup connect4/connect6 program;
#   CAP_PERFMON    let the program read the caller's command name
#                  (bpf_get_current_comm), which the kernel grants only with it.
# CAP_DAC_READ_SEARCH, already in the unit, also names a report's cgroup from its id
# (open_by_handle_at).
CapabilityBoundingSet=CAP_BPF CAP_NET_ADMIN CAP_PERFMON
# bpf() and open_by_handle_at() are in @privileged, which the unit denies.
SystemCallFilter=bpf open_by_handle_at
)";

struct GuardPolicy {
  ConnectPolicy policy;
  // Configured names that name no account or group: one text per name, for a record.
  std::vector<std::string> unknown;
};

GuardPolicy BuildGuardPolicy(const Config& config, Accounts& accounts);

// Where the hook is attached: the configured directory, else the cgroup v2 root.
Result<std::string> GuardCgroupDir(const GuardConfig& guard);

}  // namespace mw
