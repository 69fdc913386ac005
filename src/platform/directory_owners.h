// Who owns a directory: the seam through which the line parser learns whose working
// directory a directory line names, and whether a name that Exim logged (line feeds
// and all) is a directory at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace mw {

struct DirectoryOwner {
  int64_t uid = -1;
  std::string account;  // the user database's name; the decimal UID when it has none
};

// The kernel's view of an Exim process's working directory (/proc/PID/cwd).
struct ProcessDirectory {
  enum class Verdict : uint8_t {
    kUnknown,        // no such Exim process now, or its directory cannot be read
    kSame,           // the process works in the very directory `name` names
    kHoldsLineFeed,  // the kernel's name of its directory holds a line feed
    kElsewhere,      // it works in another directory, and not in one Exim moves to itself
  };
  Verdict verdict = Verdict::kUnknown;
  std::optional<DirectoryOwner> owner;  // with kHoldsLineFeed: that directory's owner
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
  // What the kernel says of the working directory of the running Exim process `pid`
  // (decimal digits, as +pid logs it) against the directory `name` its directory line
  // gives. The process may be gone, or the number reused by another program: then
  // nothing is known. Log-monitor task only.
  virtual ProcessDirectory WorkingDirectoryOf(std::string_view pid, std::string_view name) {
    (void)pid;
    (void)name;
    return {};
  }
  // When the directory that would hold `path` last changed: the status change time
  // (ctime) of the nearest directory at or above `path` that exists, or of a symbolic
  // link on the way to it when that is later. Creating, removing or renaming an entry
  // moves a directory's ctime, and no unprivileged user can set it back. nullopt when
  // this cannot tell (nothing is then known to have changed). Log-monitor task only.
  virtual std::optional<WallTime> ChangedAt(std::string_view path) {
    (void)path;
    return std::nullopt;
  }
};

// lstat, stat and getpwuid_r. Stateless.
class SystemDirectoryOwners final : public DirectoryOwners {
 public:
  std::optional<DirectoryOwner> OwnerOf(std::string_view path) override;
  bool MayHoldNames(std::string_view path) override;
  // /proc/PID/exe must name an Exim binary ("exim..."), so a reused number names nobody.
  ProcessDirectory WorkingDirectoryOf(std::string_view pid, std::string_view name) override;
  // lstat of every name on the way down to the nearest existing one.
  std::optional<WallTime> ChangedAt(std::string_view path) override;
};

}  // namespace mw
