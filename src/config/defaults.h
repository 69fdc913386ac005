// Built-in lists and fixed paths.
#pragma once

#include <array>
#include <string_view>

namespace mw {

inline constexpr std::array<std::string_view, 2> defaultWhitelistIPs = {"127.0.0.1", "::1"};
inline constexpr std::array<std::string_view, 4> defaultWhitelistUsers = {"root", "mailnull",
                                                                          "cpanel", "exim"};
// The accounts Exim runs as on the distributions it ships with (Debian, cPanel and
// others): its bounces and deliveries are submitted under one of them, never a customer.
inline constexpr std::array<std::string_view, 3> kEximAccounts = {"Debian-exim", "exim",
                                                                  "mailnull"};
inline constexpr std::array<std::string_view, 11> defaultWhitelistCwdPrefixes = {
    "/usr/sbin",
    "/usr/bin",
    "/usr/lib",
    "/bin",
    "/usr/local/bin",
    "/usr/local/sbin",
    "/var/spool/exim",
    "/etc/cron",
    "/etc/csf",
    "/usr/local/cpanel",
    "/root"};

inline constexpr std::string_view kServiceLogPath = "/opt/mailwarden/logs/mwdosm.log";
inline constexpr std::string_view kConfigPath = "/opt/mailwarden/app/data/daz_conf.json";
inline constexpr std::string_view kEventDbPath = "/opt/mailwarden/app/data/daz_events.db";
// Where the follower keeps the identity of the followed log and its read offset, so that a
// restart resumes there. Beside the database: it must outlive a reboot like the log does.
inline constexpr std::string_view kLogOffsetPath = "/opt/mailwarden/app/data/log_offset";

}  // namespace mw
