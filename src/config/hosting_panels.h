// The hosting panels whose Exim the service finds without configuration, and where each
// keeps Exim's files. The one table of them: `check` names the panel it finds and what it
// uses of it. The service's own candidate lists (kEximLogCandidates, kPanelDomainMaps,
// kEximBinaryCandidates) hold every path named here, in an order that picks each panel's
// own file on a server of that panel (tests/commands/hosting_panel_test.cc holds them to it).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace mw {

// Up to three places for one file, the most likely first; empty entries are unused.
using PanelCandidates = std::array<std::string_view, 3>;

struct HostingPanel {
  std::string_view name;
  // A file or directory that only this panel installs: any of them present names it.
  PanelCandidates markers;
  PanelCandidates eximBinary;
  // Exim's queue. Never read by the service itself: holds and headers go through Exim's
  // own commands, which know their spool; named so that `check` shows which Exim it is.
  PanelCandidates spool;
  PanelCandidates mainLog;
  // Which account owns a mail domain ("DOMAIN: ACCOUNT" lines); none for plain Exim.
  PanelCandidates domainMap;
};

// In the order they are tried: a server of a panel also has the plain Exim's files, so the
// plain Exims come last. A panel is named by its markers alone, never by Exim's files,
// which any of them share.
inline constexpr std::array<HostingPanel, 4> kHostingPanels = {{
    {"cPanel & WHM",
     {"/usr/local/cpanel/cpanel", "/usr/local/cpanel/version", ""},
     {"/usr/sbin/exim", "", ""},
     {"/var/spool/exim", "", ""},
     {"/var/log/exim_mainlog", "", ""},
     {"/etc/userdomains", "", ""}},
    {"DirectAdmin",
     {"/usr/local/directadmin/directadmin", "/usr/local/directadmin/conf/directadmin.conf", ""},
     {"/usr/sbin/exim", "", ""},
     {"/var/spool/exim", "", ""},
     {"/var/log/exim/mainlog", "", ""},
     {"/etc/virtual/domainowners", "", ""}},
    {"Webuzo",
     {"/usr/local/webuzo", "", ""},
     {"/usr/sbin/exim", "", ""},
     {"/var/spool/exim", "", ""},
     {"/var/log/exim_mainlog", "/var/log/exim/mainlog", ""},
     {"/etc/userdomains", "", ""}},
    {"Debian's exim4 (no panel)",
     {"/etc/exim4/update-exim4.conf.conf", "/usr/sbin/exim4", ""},
     {"/usr/sbin/exim4", "", ""},
     {"/var/spool/exim4", "", ""},
     {"/var/log/exim4/mainlog", "", ""},
     {"", "", ""}},
}};

// What was found of one panel's Exim: each the first candidate that exists (through the
// file system seam, symbolic links followed), empty when none does.
struct FoundPanel {
  const HostingPanel* panel = nullptr;
  std::string marker;
  std::string eximBinary;
  std::string spool;
  std::string mainLog;
  std::string domainMap;
};

// The first panel of `panels` one of whose markers exists; nullopt when none does (an
// Exim built by hand, or no Exim). Only stats paths: never reads a file.
std::optional<FoundPanel> FindHostingPanel(
    FileSystem& fs, const std::array<HostingPanel, 4>& panels = kHostingPanels);

}  // namespace mw
