// Where the log follower hands each line: the line parser in the service, a recorder
// in tests.
#pragma once

#include <string_view>

namespace mw {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // One log line without its terminator. Called on the follower's event-loop task; the
  // next line is handed over only after this returns.
  virtual void ProcessLine(std::string_view line) = 0;
  // The follower handed over everything the file held when it read: what was handed over
  // so far ends at a write of the writer's (unless the writer was still writing).
  virtual void EndOfRead() {}
};

}  // namespace mw
