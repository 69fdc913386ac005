#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <vector>

namespace mw {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string ReadLink(int dirfd, const char* name) {
  char buf[4096];
  ssize_t n = ::readlinkat(dirfd, name, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Whether the process directory `pid_fd` has an open file that is the socket. Sets
// `denied` when the process's open files cannot be read (another account's process,
// without CAP_SYS_PTRACE).
bool HoldsSocket(int pid_fd, std::string_view target, bool& denied) {
  int fd_dir = ::openat(pid_fd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) {
    denied = errno == EACCES || errno == EPERM;
    return false;
  }
  DirHandle dir(::fdopendir(fd_dir));
  if (!dir) {
    ::close(fd_dir);
    return false;
  }
  char buf[64];
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(fd_dir, e->d_name, buf, sizeof buf);
    if (n < 0 && (errno == EACCES || errno == EPERM)) {
      denied = true;
      return false;
    }
    if (n == static_cast<ssize_t>(target.size()) &&
        target == std::string_view(buf, target.size())) {
      return true;
    }
  }
  return false;
}

ProcessInfo DescribeAt(int pid_fd, int64_t pid) {
  ProcessInfo info;
  info.pid = pid;
  info.exe = ReadLink(pid_fd, "exe");
  info.cwd = ReadLink(pid_fd, "cwd");
  int fd = ::openat(pid_fd, "cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    info.cmdline.resize(kMaxCmdline);
    size_t have = 0;
    while (have < kMaxCmdline) {
      ssize_t n = ::read(fd, info.cmdline.data() + have, kMaxCmdline - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    info.cmdline.resize(have);
    ::close(fd);
  }
  return info;
}

}  // namespace

Result<std::optional<ProcessInfo>> SystemProcessTable::FindSocketHolder(uint64_t inode,
                                                                        int64_t uid) {
  DirHandle proc(::opendir("/proc"));
  if (!proc) return SystemError("open /proc", errno);
  const std::string target = "socket:[" + std::to_string(inode) + "]";

  // The processes of the socket's owner first: that is nearly always where it is, and
  // it spares reading every other process's file table.
  std::vector<int64_t> others;
  const int proc_fd = ::dirfd(proc.get());
  size_t denied = 0;  // processes of `uid` whose open files could not be read
  auto check = [&](int64_t pid, bool owners) -> std::optional<ProcessInfo> {
    const std::string name = std::to_string(pid);
    int pid_fd = ::openat(proc_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pid_fd < 0) return std::nullopt;  // exited meanwhile
    std::optional<ProcessInfo> found;
    bool no_access = false;
    if (HoldsSocket(pid_fd, target, no_access)) found = DescribeAt(pid_fd, pid);
    if (owners && no_access) ++denied;
    ::close(pid_fd);
    return found;
  };
  while (dirent* e = ::readdir(proc.get())) {
    int64_t pid = 0;
    const char* end = e->d_name + std::char_traits<char>::length(e->d_name);
    auto [p, ec] = std::from_chars(e->d_name, end, pid);
    if (ec != std::errc() || p != end || pid <= 0) continue;
    struct stat st {};
    if (::fstatat(proc_fd, e->d_name, &st, 0) != 0) continue;
    if (static_cast<int64_t>(st.st_uid) != uid) {
      others.push_back(pid);
      continue;
    }
    if (std::optional<ProcessInfo> found = check(pid, true)) return found;
  }
  for (int64_t pid : others) {
    if (std::optional<ProcessInfo> found = check(pid, false)) return found;
  }
  // Not found where it could be read, but some of the owner's own processes, where the
  // holder nearly always is, could not be read: "gone" would not be true. (Unreadable
  // processes of other accounts, such as those of a container's host, are not counted.)
  if (denied > 0) {
    return Error("the open files of " + std::to_string(denied) +
                 " processes cannot be read: permission denied (CAP_SYS_PTRACE is needed)");
  }
  return std::optional<ProcessInfo>();
}

Result<ProcessInfo> SystemProcessTable::Describe(int64_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  int pid_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pid_fd < 0) return SystemError("open " + dir, errno);
  ProcessInfo info = DescribeAt(pid_fd, pid);
  ::close(pid_fd);
  return info;
}

}  // namespace mw
