#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
#define MW_SPAWN_CLOSES_DESCRIPTORS 1
#else
#define MW_SPAWN_CLOSES_DESCRIPTORS 0
#endif

namespace mw {
namespace {

// Closes a descriptor once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reads a decimal descriptor number; -1 for anything else ("." and "..").
int ParseFd(const char* name) {
  if (*name == '\0') return -1;
  int v = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || v > 100'000'000) return -1;
    v = v * 10 + (*name - '0');
  }
  return v;
}

// glibc's own list of system call names (SYS_*) lacks close_range before 2.34, so the
// portable build, made against 2.31's headers, takes the kernel's number; it is the same
// on every architecture (the numbers from 424 on are shared).
#ifdef __NR_close_range
constexpr long kCloseRangeCall = __NR_close_range;
#else
constexpr long kCloseRangeCall = 436;
#endif

// In the forked child, between fork and exec: async-signal-safe calls only (no
// allocation, no locks), since other threads of the parent may have held any lock.
// Closes every descriptor above 2 except `keep` (which is above 2), by `method` or, when
// that cannot run here, by the ones after it.
void CloseAbove2Except(int keep, CloseMethod method) {
  if (method == CloseMethod::kCloseRange) {
    const auto k = static_cast<unsigned>(keep);
    if ((k == 3 || ::syscall(kCloseRangeCall, 3u, k - 1, 0u) == 0) &&
        ::syscall(kCloseRangeCall, k + 1, ~0u, 0u) == 0) {
      return;
    }
  }
  if (method != CloseMethod::kLimitLoop) {
    // The open descriptors as /proc lists them, read with getdents64 into the stack.
    // Closing while listing is sound: the kernel lists by number from the offset reached.
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      alignas(8) char buf[4096];
      bool listed = true;
      while (true) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
          listed = false;
          break;
        }
        for (long off = 0; off < n;) {
          unsigned short reclen = 0;
          std::memcpy(&reclen, buf + off + 16, sizeof reclen);  // d_ino, d_off, d_reclen
          const int fd = ParseFd(buf + off + 19);               // then d_type, d_name
          if (fd > 2 && fd != keep && fd != dir) ::close(fd);
          off += reclen;
        }
      }
      ::close(dir);
      if (listed) return;
    }
  }
  // No descriptor can be at or above the hard limit: one above the soft limit may be
  // (opened before it was lowered), so the hard one bounds the loop.
  rlimit lim{};
  const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max != RLIM_INFINITY
                         ? lim.rlim_max
                         : 1 << 20;  // the kernel's default fs.nr_open
  for (rlim_t fd = 3; fd < top; ++fd) {
    if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
  }
}

#if MW_SPAWN_CLOSES_DESCRIPTORS
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Starts the child by posix_spawn, which glibc 2.34 and later can have close every
// descriptor above 2. Compiled only there: the portable build (2.31's headers, EL8's 2.28
// at run time) needs no symbol of this path.
int PosixSpawn(pid_t* pid, int in_fd, int out_fd, char* const argv[], char* const envp[]) {
  SpawnAttributes sp;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&sp.attr_, &none);
  ::posix_spawnattr_setsigdefault(&sp.attr_, &all);
  ::posix_spawnattr_setpgroup(&sp.attr_, 0);
  ::posix_spawnattr_setflags(
      &sp.attr_,
      static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
  ::posix_spawn_file_actions_adddup2(&sp.actions_, in_fd, 0);
  ::posix_spawn_file_actions_adddup2(&sp.actions_, out_fd, 1);
  ::posix_spawn_file_actions_adddup2(&sp.actions_, out_fd, 2);
  ::posix_spawn_file_actions_addchdir_np(&sp.actions_, "/");
  ::posix_spawn_file_actions_addclosefrom_np(&sp.actions_, 3);
  return ::posix_spawn(pid, argv[0], &sp.actions_, &sp.attr_, argv, envp);
}
#endif

// Starts the child as PosixSpawn does, by fork and exec. exec's failure reaches
// the parent through a close-on-exec pipe, so it is reported as posix_spawn reports it:
// as the returned error number. A child that has not reached exec by `deadline` (its
// closing loop under a huge descriptor limit) is killed and reaped: *timed_out.
int ForkExec(pid_t* pid_out, int in_fd, int out_fd, char* const argv[], char* const envp[],
             CloseMethod close_method, std::chrono::steady_clock::time_point deadline,
             bool* timed_out) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return errno;
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  // Every signal blocked across fork, so that no handler of this process runs in the
  // child before the child has reset the dispositions.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::setpgid(0, 0);
    int e = 0;
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0 ||
        ::chdir("/") != 0) {
      e = errno;
    } else {
      CloseAbove2Except(err_write.get(), close_method);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv, envp);
      e = errno;
    }
    while (::write(err_write.get(), &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fork_errno;
  err_write.reset();
  int child_errno = 0;
  ssize_t n = -1;
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    pollfd p{err_read.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      n = ::read(err_read.get(), &child_errno, sizeof child_errno);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (ready == 0 && left <= 0) {
      ::kill(pid, SIGKILL);
      *timed_out = true;
      break;
    }
  }
  if (*timed_out || n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return *timed_out ? 0 : child_errno;
  }
  *pid_out = pid;
  return 0;
}

}  // namespace

std::string ChildOutcome::Describe() const {
  if (timedOut) return "timed out";
  if (exited) return "exit " + std::to_string(exitCode);
  return "killed by signal " + std::to_string(signal);
}

Result<ChildOutcome> SystemProcessRunner::Run(const ChildRequest& request) {
  if (request.argv.empty() || request.argv[0].empty() || request.argv[0][0] != '/') {
    return Error("the program must be given by its absolute path");
  }
  // Standard input is a socket rather than a pipe, so that writing to a child that has
  // stopped reading fails with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE.
  int in_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return SystemError("socketpair", errno);
  }
  Fd in_ours(in_pair[0]), in_child(in_pair[1]);
  ::shutdown(in_child.get(), SHUT_WR);  // the child only reads it
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return SystemError("pipe2", errno);
  Fd out_ours(out_pipe[0]), out_child(out_pipe[1]);

  std::vector<char*> argv;
  for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char path_env[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  char lang_env[] = "LANG=C";
  char* envp[] = {path_env, lang_env, nullptr};

  pid_t pid = 0;
  const auto deadline = std::chrono::steady_clock::now() + request.timeLimit;
  bool start_timed_out = false;
#if MW_SPAWN_CLOSES_DESCRIPTORS
  const int rc = method_ == SpawnMethod::kPosixSpawn
                     ? PosixSpawn(&pid, in_child.get(), out_child.get(), argv.data(), envp)
                     : ForkExec(&pid, in_child.get(), out_child.get(), argv.data(), envp, close_,
                                deadline, &start_timed_out);
#else
  const int rc = ForkExec(&pid, in_child.get(), out_child.get(), argv.data(), envp, close_,
                          deadline, &start_timed_out);
#endif
  if (rc != 0) return Wrap("start " + request.argv[0], Error(ErrnoText(rc)));
  if (start_timed_out) {
    ChildOutcome outcome;
    outcome.timedOut = true;
    outcome.signal = SIGKILL;
    return outcome;
  }
  in_child.reset();
  out_child.reset();
  Fd pidfd(PidfdOpen(pid));  // reaped only by us below, so the pid cannot be reused yet

  ::fcntl(in_ours.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out_ours.get(), F_SETFL, O_NONBLOCK);
  ChildOutcome outcome;
  size_t written = 0;
  if (request.input.empty()) in_ours.reset();
  bool exited = false;
  char buf[4096];
  auto drain = [&] {
    while (true) {
      const ssize_t n = ::read(out_ours.get(), buf, sizeof buf);
      if (n > 0) {
        const size_t room = request.maxOutput - std::min(request.maxOutput, outcome.output.size());
        outcome.output.append(buf, std::min(room, static_cast<size_t>(n)));
        continue;
      }
      if (n == 0) out_ours.reset();  // every writer closed it
      return;
    }
  };
  while (!exited) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      outcome.timedOut = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    const int pid_slot = pidfd.get() >= 0 ? static_cast<int>(n) : -1;
    if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    const int out_slot = out_ours.get() >= 0 ? static_cast<int>(n) : -1;
    if (out_ours.get() >= 0) fds[n++] = {out_ours.get(), POLLIN, 0};
    const int in_slot = in_ours.get() >= 0 ? static_cast<int>(n) : -1;
    if (in_ours.get() >= 0) fds[n++] = {in_ours.get(), POLLOUT, 0};
    // Without a pidfd (old kernel), the child's end is seen by polling waitpid.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int wait_ms = static_cast<int>(std::min<long long>(left, pidfd.get() >= 0 ? left : 50));
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      break;
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) drain();
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      const ssize_t w = ::send(in_ours.get(), request.input.data() + written,
                               request.input.size() - written, MSG_NOSIGNAL);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == request.input.size()) {
        in_ours.reset();  // all handed over, or the child stopped reading
      }
    }
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) exited = true;
    if (pidfd.get() < 0) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        exited = true;
      }
    }
  }
  // What the child wrote before it ended; a grandchild that keeps the pipe open is not
  // waited for.
  if (out_ours.get() >= 0) drain();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace mw
