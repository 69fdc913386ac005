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
  // Before the lines of a read: `catchUp` when the read starts behind the writer (the
  // rest of the log written while the service was stopped, or more unread bytes than a
  // writer appends between two reads when the reader keeps up).
  virtual void BeginRead(bool catchUp) { (void)catchUp; }
};

}  // namespace mw
