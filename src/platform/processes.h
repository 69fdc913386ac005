// Process seam: which process holds a socket, and what it is (/proc/<pid>).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace mw {

// What /proc tells about one process, as raw bytes: texts are not cut or escaped here.
struct ProcessInfo {
  int64_t pid = 0;
  std::string exe;      // target of /proc/<pid>/exe ("" when unreadable)
  std::string cwd;      // target of /proc/<pid>/cwd ("" when unreadable)
  std::string cmdline;  // /proc/<pid>/cmdline, arguments joined by NUL bytes, at most
                        // kMaxCmdline bytes
  bool operator==(const ProcessInfo&) const = default;
};

inline constexpr size_t kMaxCmdline = 4096;

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // A process that holds the socket with inode `inode` among its open files, looking at
  // the processes of `uid` first; nullopt when none does (it has exited, or closed the
  // socket). An error when it is not found and the open files of some of `uid`'s processes
  // could not be read (another account's processes need CAP_SYS_PTRACE). Safe to call from
  // several threads.
  virtual Result<std::optional<ProcessInfo>> FindSocketHolder(uint64_t inode, int64_t uid) = 0;
  // What /proc tells about the process `pid`, texts it cannot read left empty; an error
  // when there is no such process. Safe to call from several threads.
  virtual Result<ProcessInfo> Describe(int64_t pid) = 0;
};

// Walks /proc/<pid>/fd. The cost grows with the number of processes and open files, so
// it is meant for findings, not for every frame.
class SystemProcessTable final : public ProcessTable {
 public:
  Result<std::optional<ProcessInfo>> FindSocketHolder(uint64_t inode, int64_t uid) override;
  Result<ProcessInfo> Describe(int64_t pid) override;
};

}  // namespace mw
