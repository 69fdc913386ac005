#include "platform/files.h"

#include "platform/file_system.h"

namespace mw {

Result<std::string> ReadWholeFile(const std::string& path) {
  Result<std::unique_ptr<ReadableFile>> file = RealFileSystem().OpenRead(path);
  if (!file.ok()) return file.error();
  std::string out;
  char buf[65536];
  while (true) {
    Result<size_t> n = file.value()->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return out;
    out.append(buf, n.value());
  }
}

}  // namespace mw
