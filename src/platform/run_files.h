// Files under the runtime directory (/run/mailwarden): the instance lock and the state
// file that `mailwarden status` reads.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/result.h"

namespace mw {

// An exclusive lock on a file, held for as long as the object lives. An open file
// description lock (F_OFD_SETLK): unlike a classic record lock it is not dropped when
// the process opens and closes the file elsewhere, and a reader can ask whether it is
// held without taking it. The file holds the holder's pid as text, written right
// after the lock was taken.
class InstanceLock {
 public:
  struct Held {
    bool held = false;
    pid_t pid = 0;  // the pid the holder wrote into the file (0: not yet written)
  };

  // Creates the file's directory (mode 0755) when missing, then takes the lock without
  // waiting. The error of a lock held elsewhere reads "held by pid <n>".
  static Result<InstanceLock> Acquire(const std::string& path);
  // Who holds the lock on `path` now, without taking it (nobody when the file does not
  // exist).
  static Result<Held> Query(const std::string& path);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Replaces the file at `path` with `content` at once: written to a temporary file in
// the same directory, then renamed over it, so a reader sees the old or the new
// content, never a part.
Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

// Creates `dir` with `mode` when missing (its parent must exist).
Status EnsureDirectory(const std::string& dir, mode_t mode);

}  // namespace mw
