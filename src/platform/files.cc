/*
 * Reads and replaces whole files, and splits path texts. Reading goes through the FileSystem seam
 * and so inherits its refusal of anything but regular files, while writing makes its system calls
 * directly. ReplaceRegularFile depends on its order: mode, data, fsync and close all come before
 * the rename, so a failure in any of them leaves the old file untouched.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/file_system.h"

namespace mw {

Result<std::string> ReadWholeFile(const std::string& path) {
  // One below the largest size, so that max_bytes + 1 in the other overload cannot wrap to zero.
  return ReadWholeFile(path, std::string().max_size() - 1);
}

Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  Result<std::unique_ptr<ReadableFile>> file = RealFileSystem().OpenRead(path);
  if (!file.ok()) return file.error();
  std::string out;
  char buf[65536];
  // Each round asks for at most one byte beyond the limit: with max_bytes 10 and 8 held, want is
  // 3, so an 11th byte proves the file too large while exactly 10 still pass. want never reaches
  // 0, so a count of 0 means end of file.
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

Status MakeDirectory(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return OkStatus();
  const int err = errno;
  struct stat st;
  // EEXIST is also given for a file of that name, hence the check; a link to a directory passes.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
  return SystemError("mkdir " + path, err);
}

Status ReplaceRegularFile(const std::string& path, std::string_view data, unsigned mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return Error(path + ": is a symbolic link; give the file's own path");
    if (!S_ISREG(st.st_mode)) return Error(path + ": exists and is not a regular file");
  } else if (errno != ENOENT) {
    return SystemError("stat " + path, errno);
  }
  // A name nobody can guess, created exclusively in the target's directory.
  std::string temp = DirName(path) + "/." + BaseName(path) + ".XXXXXX";
  // Replaces the X's in `temp` itself, so later uses have the real name.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("create a temporary file beside " + path, errno);
  auto fail = [&](std::string_view call) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return SystemError(std::string(call) + " " + temp, err);
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  for (std::string_view rest = data; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Puts the data on disk before the name points to it, lest a crash leave an incomplete file
  // there.
  if (::fsync(fd) != 0) return fail("fsync");
  // Not through fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return SystemError("close " + temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return SystemError("rename " + temp + " to " + path, err);
  }
  return OkStatus();
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/etc/x" gives "/etc", and "/x" keeps its slash.
  return std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace mw
