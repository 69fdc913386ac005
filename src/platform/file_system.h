// File seam for the log follower: status by path, and files opened for reading that
// are read at a position. The real implementation makes the system calls; tests use
// real files in a temporary directory and replace it only to force a failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace mw {

struct FileInfo {
  int64_t size = 0;
  // Identity of the file: two names refer to the same file exactly when both match.
  dev_t dev = 0;
  ino_t ino = 0;
  // Last modification, in nanoseconds since the epoch: with size and identity, what tells
  // a rewritten file from the one read before.
  int64_t mtime_ns = 0;

  bool SameFile(const FileInfo& other) const { return dev == other.dev && ino == other.ino; }
};

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;  // closes the file
  virtual Result<FileInfo> Stat() = 0;
  // Positions the file `offset` bytes from its start.
  virtual Status Seek(int64_t offset) = 0;
  // Reads up to `size` bytes at the current position; 0 means end of file.
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
  // A path that names exactly this open file (for adding a watch to it even after its
  // name was taken by another file).
  virtual std::string SelfPath() const = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Status of the file at `path`, following symbolic links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Opens the regular file at `path` read-only, following symbolic links. Never blocks:
  // a FIFO, a device, a socket or a directory at the path is an error ("open <path>:
  // not a regular file (fifo)"), so that nothing endless or blocking is ever read.
  virtual Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) = 0;
  // Removes the name `path` (not a directory).
  virtual Status Remove(const std::string& path) {
    (void)path;
    return Error("remove: not supported");
  }
  // The path with every symbolic link resolved (realpath). File systems without links
  // (test fakes) give the path itself.
  virtual Result<std::string> ResolvePath(const std::string& path) { return path; }
  // The names in directory `dir` (without "." and ".."), in no particular order.
  virtual Result<std::vector<std::string>> ListDir(const std::string& dir) {
    return Error("list " + dir + ": not supported");
  }
};

// The system's file system. Stateless; lives for the life of the process.
FileSystem& RealFileSystem();

}  // namespace mw
