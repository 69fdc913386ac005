#include "platform/files.h"

#include <algorithm>

#include "platform/file_system.h"

namespace mw {

Result<std::string> ReadWholeFile(const std::string& path) {
  return ReadWholeFile(path, std::string().max_size() - 1);
}

Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  Result<std::unique_ptr<ReadableFile>> file = RealFileSystem().OpenRead(path);
  if (!file.ok()) return file.error();
  std::string out;
  char buf[65536];
  while (true) {
    // The size in the file's status is not trusted: a file can grow while it is read.
    size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    Result<size_t> n = file.value()->Read(buf, want);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return out;
    out.append(buf, n.value());
    if (out.size() > max_bytes) {
      return Error("read " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace mw
