// File-change notification seam (inotify). The log follower receives a Notifier from
// its creator: the real one in the service, and tests may replace it to force a
// failure. Masks are the kernel's IN_* bits.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace mw {

struct NotifyEvent {
  int wd = -1;        // the watch that reported it; -1 for a queue overflow
  uint32_t mask = 0;  // IN_* kinds
  std::string name;   // entry name, for watches on a directory
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Adds (or updates) a watch for the file or directory at `path`, following symbolic
  // links. Returns the watch descriptor; watching an inode twice gives the same one.
  virtual Result<int> AddWatch(const std::string& path, uint32_t mask) = 0;
  // Ends a watch. Its IN_IGNORED event follows in the stream.
  virtual void RemoveWatch(int wd) = 0;
  // Waits up to timeout_ms (-1: without limit) for notifications and returns every one
  // that is queued, in order. An empty result means the time ran out. An error means
  // the stream has ended.
  virtual Result<std::vector<NotifyEvent>> Read(int timeout_ms) = 0;
  // Makes a Read that waits, or the next one, return at once with what is queued
  // (possibly nothing). Safe to call from any thread; used to stop the follower.
  virtual void Wake() = 0;
};

// A new inotify instance. Errors read "inotify_init1: <system text>".
Result<std::unique_ptr<Notifier>> NewInotify();

// The printable text of a set of kinds: names in capitals joined by "|" ("MODIFY",
// "ATTRIB|MODIFY"); the moving of the watched file itself is "RENAME".
std::string NotifyKindText(uint32_t mask);

}  // namespace mw
