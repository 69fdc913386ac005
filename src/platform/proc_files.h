// Sequential reads of kernel tables such as /proc/net/tcp.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "common/result.h"

namespace mw {

// One open file; closed when destroyed.
class ProcFile {
 public:
  virtual ~ProcFile() = default;
  // Reads up to buffer.size() bytes; 0 at the end of the file.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
};

class ProcFiles {
 public:
  virtual ~ProcFiles() = default;
  // Opens `path` for reading; errors read "open <path>: <system error>".
  // Safe to call from several threads at once.
  virtual Result<std::unique_ptr<ProcFile>> Open(const std::string& path) = 0;
};

class SystemProcFiles final : public ProcFiles {
 public:
  Result<std::unique_ptr<ProcFile>> Open(const std::string& path) override;
};

}  // namespace mw
