/*
 * Implements the file seam with POSIX calls, and its errors name the call and the path. OpenRead
 * checks the descriptor it has just opened and hands it to a PosixFile, which owns it from then
 * on. Status, seeks and reads then go through that descriptor, so they stay with the same file
 * even after its name is renamed or removed.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace mw {
namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.size = static_cast<int64_t>(st.st_size);
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  // Seconds are widened before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
  // 2000000005.
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

// OpenRead asks only after S_ISREG has failed, so there is no word for a regular file.
std::string KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISDIR(mode)) return "directory";
  return "special file";
}

class PosixFile final : public ReadableFile {
 public:
  // Takes over `fd`, which the destructor closes; `path` serves the error texts only.
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { ::close(fd_); }

  Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return SystemError("stat " + path_, errno);
    return InfoOf(st);
  }

  Status Seek(int64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return SystemError("seek " + path_, errno);
    }
    return OkStatus();
  }

  Result<size_t> Read(char* buf, size_t size) override {
    // Only a read interrupted by a signal is repeated; a short count goes back to the caller as it
    // is.
    while (true) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return SystemError("read " + path_, errno);
    }
  }

  // Good only while this object lives: once the descriptor is closed, its number can be reused.
  std::string SelfPath() const override { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return SystemError("stat " + path, errno);
    return InfoOf(st);
  }

  Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) override {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for
    // good. It changes nothing for a regular file, the only kind that is kept.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return SystemError("open " + path, errno);
    struct stat st;
    // The open descriptor is checked, not the path, so the file judged is the one read even if the
    // name changes hands in between.
    if (::fstat(fd, &st) != 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return SystemError("stat " + path, err);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error("open " + path + ": not a regular file (" + KindOf(st.st_mode) + ")");
    }
    return std::unique_ptr<ReadableFile>(std::make_unique<PosixFile>(fd, path));
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return SystemError("unlink " + path, errno);
    return OkStatus();
  }

  Result<std::string> ResolvePath(const std::string& path) override {
    // Given no buffer, realpath allocates the result, which must be freed here once copied.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return SystemError("realpath " + path, errno);
    std::string out(resolved);
    ::free(resolved);
    return out;
  }

  Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return SystemError("opendir " + dir, errno);
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace mw
