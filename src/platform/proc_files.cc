#include "platform/proc_files.h"

#include "platform/file_system.h"

namespace mw {

namespace {

// The kernel tables are ordinary files to read from the start: the follower's file
// seam serves them.
class SystemFile final : public ProcFile {
 public:
  explicit SystemFile(std::unique_ptr<ReadableFile> file) : file_(std::move(file)) {}

  Result<size_t> Read(std::span<char> buffer) override {
    return file_->Read(buffer.data(), buffer.size());
  }

 private:
  std::unique_ptr<ReadableFile> file_;
};

}  // namespace

Result<std::unique_ptr<ProcFile>> SystemProcFiles::Open(const std::string& path) {
  Result<std::unique_ptr<ReadableFile>> file = RealFileSystem().OpenRead(path);
  if (!file.ok()) return file.error();
  return std::unique_ptr<ProcFile>(std::make_unique<SystemFile>(std::move(file).value()));
}

}  // namespace mw
