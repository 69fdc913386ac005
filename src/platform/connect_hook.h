// Connection hook seam: an eBPF program attached to a cgroup v2 directory as
// cgroup/connect4 and cgroup/connect6, which sees every connect() of the processes in
// that cgroup and its descendants, reports those to watched ports through a ring buffer,
// and in block mode makes them fail with EPERM (bpf/connect_guard.bpf.c).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace mw {

enum class ConnectVerdict { kPassed, kBlocked, kWouldBlock };

// One connect() the program reported, as the kernel saw it at the call.
struct ConnectEvent {
  int64_t pid = 0;   // the calling thread
  int64_t tgid = 0;  // its process
  int64_t uid = -1;  // real user and group
  int64_t gid = -1;
  uint64_t cgroup_id = 0;
  uint64_t cookie = 0;            // one per socket
  bool ipv6 = false;              // the socket's family (an IPv4-mapped destination is still IPv6)
  std::array<uint8_t, 16> dst{};  // IPv6 form, IPv4 addresses IPv4-mapped
  std::array<uint8_t, 16> src{};  // zero when the socket was not bound yet
  uint16_t dst_port = 0;
  uint16_t src_port = 0;
  std::string comm{};  // the thread's command name (at most 15 bytes)
  ConnectVerdict verdict = ConnectVerdict::kPassed;
  bool operator==(const ConnectEvent&) const = default;
};

// What the program judges; written into its maps at attach and by Apply.
struct ConnectPolicy {
  bool block = false;    // detect when false
  bool dry_run = false;  // block mode reports kWouldBlock and lets the call go on
  std::vector<uint16_t> ports{};
  std::vector<uint32_t> allowed_uids{};
  std::vector<uint32_t> allowed_gids{};  // compared with the caller's real (primary) group
  bool operator==(const ConnectPolicy&) const = default;
};

inline constexpr size_t kConnectHookMaxPorts = 4096;
inline constexpr size_t kConnectHookMaxIds = 4096;

class ConnectHook {
 public:
  // Detaches the program.
  virtual ~ConnectHook() = default;
  // Replaces the policy in the program's maps; connects judged meanwhile see the old or
  // the new one. Any thread, but not at the same time as another Apply.
  virtual Status Apply(const ConnectPolicy& policy) = 0;
  // Waits up to `timeout` for events and hands each to `handle`, on the calling thread;
  // the number handed. One thread only.
  virtual Result<size_t> Poll(std::chrono::milliseconds timeout,
                              const std::function<void(const ConnectEvent&)>& handle) = 0;
  // Events the ring buffer had no room for since the last call.
  virtual uint64_t TakeLost() = 0;
  // The path of the cgroup with id `id` below the hierarchy's root ("/user.slice/..."),
  // as /proc/<pid>/cgroup writes it; found by the id, so it holds after the process has
  // exited or moved. An error once the cgroup is removed. Any thread.
  virtual Result<std::string> CgroupPath(uint64_t id) = 0;
};

class ConnectHooks {
 public:
  virtual ~ConnectHooks() = default;
  // Loads the program and attaches it to the cgroup v2 directory `cgroup_dir` with
  // `policy` in place before the first connect is judged. The error says why it could
  // not ("no BTF", "operation not permitted", ...).
  virtual Result<std::unique_ptr<ConnectHook>> Attach(const std::string& cgroup_dir,
                                                      const ConnectPolicy& policy) = 0;
  // Whether Attach could succeed: loads the program into the kernel and opens the
  // directory, attaching nothing.
  virtual Status Probe(const std::string& cgroup_dir) = 0;
};

// The cgroup v2 hierarchy's root: /sys/fs/cgroup when it is cgroup2 (unified hosts),
// else /sys/fs/cgroup/unified (hybrid hosts); an error when neither is.
Result<std::string> DefaultCgroupRoot();
// Whether `dir` is a directory of a cgroup2 file system.
Status CheckCgroup2(const std::string& dir);

// libbpf and the bpf() system call.
class SystemConnectHooks final : public ConnectHooks {
 public:
  Result<std::unique_ptr<ConnectHook>> Attach(const std::string& cgroup_dir,
                                              const ConnectPolicy& policy) override;
  Status Probe(const std::string& cgroup_dir) override;
};

}  // namespace mw
