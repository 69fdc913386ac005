// Reading a log file from its start, plain or gzip-compressed, for replays of old logs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/result.h"

namespace mw {

class LogFileReader {
 public:
  virtual ~LogFileReader() = default;
  // Up to `size` bytes of the file's (decompressed) content; 0 at its end. Errors:
  // "read <path>: <cause>" (a corrupt or truncated gzip stream, an I/O error).
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
};

// Opens the regular file at `path`. A file that starts with the gzip magic bytes is
// decompressed (concatenated gzip members too), any other file is read as it is,
// whatever its name. Errors: "open <path>: <system text>", "open <path>: not a regular
// file (...)".
Result<std::unique_ptr<LogFileReader>> OpenLogFile(const std::string& path);

}  // namespace mw
