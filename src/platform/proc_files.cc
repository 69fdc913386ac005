#include "platform/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mw {

namespace {

class SystemFile final : public ProcFile {
 public:
  SystemFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~SystemFile() override { ::close(fd_); }

  Result<size_t> Read(std::span<char> buffer) override {
    while (true) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return SystemError("read " + path_, errno);
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<ProcFile>> SystemProcFiles::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open " + path, errno);
  return std::unique_ptr<ProcFile>(std::make_unique<SystemFile>(fd, path));
}

}  // namespace mw
