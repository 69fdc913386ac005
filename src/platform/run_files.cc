/*
 * Keeps one running instance through a file lock and publishes small files by rename. Acquire
 * takes the lock and leaves the process's pid in the file; the returned object owns the
 * descriptor, and closing it gives the lock up. Query opens the same file separately and asks the
 * kernel about the lock, using the file's text only to name the holder.
 */
#include "platform/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/files.h"

namespace mw {
namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write " + path, errno);
    // write() may take only part of the data, so the rest goes in the next round: 3 of 5 bytes
    // written leaves 2.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// The pid the holder wrote into the lock file (0 when unreadable).
pid_t PidIn(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  return static_cast<pid_t>(std::strtol(buf, nullptr, 10));
}

}  // namespace

Status EnsureDirectory(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return OkStatus();
  return SystemError("mkdir " + dir, errno);
}

Result<InstanceLock> InstanceLock::Acquire(const std::string& path) {
  if (Status s = EnsureDirectory(DirName(path), 0755); !s.ok()) return s.error();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("open " + path, errno);
  // The zeroed fields matter: start and length 0 cover the whole file however long it is, and open
  // file description locks require l_pid to be 0.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    // Kept because PidIn and close() may change errno before it is reported.
    const int err = errno;
    if (err == EACCES || err == EAGAIN) {
      const pid_t pid = PidIn(fd);
      ::close(fd);
      return Error("held by pid " + std::to_string(pid));
    }
    ::close(fd);
    return SystemError("lock " + path, err);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncated only once the lock is held, so a failed attempt leaves the holder's pid readable.
  if (::ftruncate(fd, 0) != 0 || !WriteAll(fd, pid, path).ok()) {
    // The lock is what counts; the pid in the file is only for a person reading it.
  }
  return InstanceLock(fd);
}

Result<InstanceLock::Held> InstanceLock::Query(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Held{};
    return SystemError("open " + path, errno);
  }
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const int r = ::fcntl(fd, F_OFD_GETLK, &fl);
  const int err = errno;
  // Read from the file because the kernel reports l_pid as -1 for such locks; done before fd is
  // closed.
  const pid_t pid = r == 0 && fl.l_type != F_UNLCK ? PidIn(fd) : 0;
  ::close(fd);
  if (r != 0) return SystemError("query lock " + path, err);
  if (fl.l_type == F_UNLCK) return Held{};
  return Held{.held = true, .pid = pid};
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SystemError("open " + tmp, errno);
  Status s = WriteAll(fd, content, tmp);
  ::close(fd);
  if (!s.ok()) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return SystemError("rename " + tmp, errno);
  return OkStatus();
}

}  // namespace mw
