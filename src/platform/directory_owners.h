// Who owns a directory: the seam through which the line parser learns whose working
// directory a directory line names, and whether a name that Exim logged (line feeds
// and all) is a directory at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mw {

struct DirectoryOwner {
  int64_t uid = -1;
  std::string account;  // the user database's name; the decimal UID when it has none
};

class DirectoryOwners {
 public:
  virtual ~DirectoryOwners() = default;
  // The owner of the directory at `path`, the path's last name not followed when it is a
  // symbolic link; nullopt when no directory is there (or it cannot be seen). `path` is
  // any byte string, line feeds included. Log-monitor task only.
  virtual std::optional<DirectoryOwner> OwnerOf(std::string_view path) = 0;
  // False when no name under `path` can be looked up: nothing, or no directory, is at
  // `path` (links followed), or it cannot be reached. True when one may be, and when
  // this cannot tell. Log-monitor task only.
  virtual bool MayHoldNames(std::string_view path) {
    (void)path;
    return true;
  }
};

// lstat, stat and getpwuid_r. Stateless.
class SystemDirectoryOwners final : public DirectoryOwners {
 public:
  std::optional<DirectoryOwner> OwnerOf(std::string_view path) override;
  bool MayHoldNames(std::string_view path) override;
};

}  // namespace mw
