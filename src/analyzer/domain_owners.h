// Which hosting account owns a mail domain: the panel's map (cPanel's /etc/userdomains,
// DirectAdmin's /etc/virtual/domainowners) or a plain map file the configuration names,
// read through the file system seam and read again when it changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/string_hash.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/file_system.h"

namespace mw {

// The panels' maps, tried in this order when the configuration names none.
inline constexpr std::string_view kPanelDomainMaps[] = {"/etc/userdomains",
                                                        "/etc/virtual/domainowners"};
// A larger map is not read: some 400,000 domains at 40 bytes a line.
inline constexpr int64_t kMaxDomainMapBytes = 16 << 20;
// A line of a map is at most this long; a longer one is malformed.
inline constexpr size_t kMaxDomainMapLine = 1024;

// One map as read. Every format is a line per domain, "DOMAIN: ACCOUNT" (the panels')
// or "DOMAIN ACCOUNT"; blank lines and lines starting with '#' say nothing, and so does
// cPanel's catch-all "*: nobody".
struct DomainOwnerMap {
  StringMap<std::string> owners;  // domain in lower case -> account
  StringSet accounts;             // every account the map names
  size_t malformed = 0;           // lines that are none of the forms above
  size_t firstMalformedLine = 0;  // line number (from 1) of the first, 0 when none
  size_t conflicts = 0;           // domains named twice with two accounts: left out

  // The account of `domain` (any letter case); empty when the map has none.
  std::string_view OwnerOf(std::string_view domain) const;
};

// Reads `text` as a map. Never fails: what cannot be read is counted as malformed.
DomainOwnerMap ParseDomainOwners(std::string_view text);

// The map file in use, checked for changes at most once per `recheck` of the clock (one
// stat), read again when its identity, size or modification time moved. Not
// thread-safe: the log task refreshes and reads it; `check` makes one of its own.
class DomainOwnerSource {
 public:
  static constexpr std::chrono::seconds kRecheck{30};

  // Everything passed must outlive the source.
  DomainOwnerSource(FileSystem& fs, const Clock& clock, Logger& logger);

  // Reads the map when due. `configured` is the configuration's account_map: that file
  // alone; empty: the first panel map that exists, none being no problem (a server
  // without a panel). A changed `configured` is read at once. Each new problem, and
  // each map read, writes one record.
  void Refresh(const std::string& configured);

  // The map read last; null when none is usable.
  const DomainOwnerMap* Current() const { return map_.get(); }
  // The path read (or tried) last; empty when no file was found.
  const std::string& Path() const { return path_; }
  // Why no map is in use, or what was skipped in the one in use; empty when all is well.
  const std::string& Problem() const { return problem_; }

 private:
  // Reads the file at `path` now.
  void load(const std::string& path, const FileInfo& info);
  void setProblem(std::string problem);

  FileSystem& fs_;
  const Clock& clock_;
  Logger& logger_;
  std::optional<MonoTime> next_check_;
  std::optional<std::string> configured_;
  std::string path_;
  std::optional<FileInfo> read_;  // the file the map came from, or that failed
  std::unique_ptr<DomainOwnerMap> map_;
  std::string problem_;
};

}  // namespace mw
