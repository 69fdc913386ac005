// Process-runner seam: runs a program without a shell, hands it bytes on its standard
// input, and waits for it under a time limit.
//
// The child starts in a process group of its own, in "/", with every signal at its
// default disposition and unblocked (the service blocks SIGTERM, SIGINT and SIGHUP in
// all its threads, and a blocked mask would be inherited), no descriptors but 0, 1 and 2
// (everything above 2 is closed in the child, whatever its close-on-exec flag), and an
// environment of exactly
//   PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin  LANG=C
// The program is given by its absolute path: it is never looked up in PATH (the PATH
// above is only for what the program itself runs).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"

namespace mw {

struct ChildRequest {
  std::vector<std::string> argv{};  // argv[0] is the program's absolute path
  std::string input{};              // written to standard input, which is then closed
  // At the limit the whole process group gets SIGKILL.
  std::chrono::milliseconds timeLimit{10'000};
  // Standard output and standard error (one stream, in the order written) are kept up to
  // this many bytes; the rest is read and dropped.
  size_t maxOutput = 4096;
};

struct ChildOutcome {
  bool exited = false;  // ended by exit(); exitCode is its status
  int exitCode = 0;
  int signal = 0;         // the signal that ended it, when !exited
  bool timedOut = false;  // killed at the time limit (then signal is SIGKILL)
  std::string output{};   // the first maxOutput bytes of stdout and stderr
  bool succeeded() const { return exited && exitCode == 0; }
  // "exit 0", "exit 3", "killed by signal 9", "timed out after 10 s".
  std::string Describe() const;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end (or to the time limit). An error when it cannot be
  // started at all (no program at the path, a relative path, no resources). The child is
  // always reaped before this returns. Safe to call from several threads.
  virtual Result<ChildOutcome> Run(const ChildRequest& request) = 0;
};

// How the child is started. posix_spawn where the C library can close every descriptor
// above 2 in the child (glibc 2.34 and later); otherwise fork and exec, the child closing
// them itself. Both give the child described above; the second is built everywhere so
// that it is tested where the first is the default.
enum class SpawnMethod { kPosixSpawn, kForkExec };
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
inline constexpr SpawnMethod kDefaultSpawnMethod = SpawnMethod::kPosixSpawn;
#else
inline constexpr SpawnMethod kDefaultSpawnMethod = SpawnMethod::kForkExec;
#endif

// How the forked child closes the descriptors above 2, in the order tried: close_range(2)
// (Linux 5.9), each one /proc/self/fd lists (no close_range), every number below the
// hard descriptor limit (no /proc either). Each falls to the next when it cannot run;
// the service starts at the first, a test at another to run that one on a kernel that
// has the first.
enum class CloseMethod { kCloseRange, kProcFdScan, kLimitLoop };

class SystemProcessRunner final : public ProcessRunner {
 public:
  // kPosixSpawn where the C library lacks it means kForkExec. `close` applies to
  // kForkExec only.
  explicit SystemProcessRunner(SpawnMethod method = kDefaultSpawnMethod,
                               CloseMethod close = CloseMethod::kCloseRange)
      : method_(method), close_(close) {}
  Result<ChildOutcome> Run(const ChildRequest& request) override;

 private:
  SpawnMethod method_;
  CloseMethod close_;
};

}  // namespace mw
