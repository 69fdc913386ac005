/*
 * Recognises a panel by the first of its markers that exists, trying the panels in table order,
 * and then looks up its other files one by one, so a missing file leaves that field empty without
 * ruling the panel out.
 */
#include "config/hosting_panels.h"

namespace mw {
namespace {

std::string FirstPresent(FileSystem& fs, const PanelCandidates& candidates) {
  for (std::string_view candidate : candidates) {
    if (candidate.empty()) continue;
    const std::string path(candidate);
    if (fs.Stat(path).ok()) return path;
  }
  return "";
}

}  // namespace

std::optional<FoundPanel> FindHostingPanel(FileSystem& fs,
                                           const std::array<HostingPanel, 4>& panels) {
  for (const HostingPanel& panel : panels) {
    std::string marker = FirstPresent(fs, panel.markers);
    if (marker.empty()) continue;
    // The result points into the caller's array, so `panels` must outlive it.
    return FoundPanel{.panel = &panel,
                      .marker = std::move(marker),
                      .eximBinary = FirstPresent(fs, panel.eximBinary),
                      .spool = FirstPresent(fs, panel.spool),
                      .mainLog = FirstPresent(fs, panel.mainLog),
                      .domainMap = FirstPresent(fs, panel.domainMap)};
  }
  return std::nullopt;
}

}  // namespace mw
