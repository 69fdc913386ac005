#include "platform/connect_hook.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/connect_hook_abi.h"

// Generated at build time by `bpftool gen skeleton` from bpf/connect_guard.bpf.c; it
// holds the compiled object, so nothing is read from disk at load.
#include "connect_guard.skel.h"

namespace mw {

namespace {

// The kernel's own "not supported" (ENOTSUPP), which libbpf passes on and userspace
// headers do not define.
constexpr int kKernelNotSupported = 524;

// libbpf writes its own messages to standard error, before the service log exists or
// beside it; the service says why a load failed in its own record instead.
int QuietLibbpf(enum libbpf_print_level, const char*, va_list) { return 0; }

void SilenceLibbpfOnce() {
  static std::once_flag once;
  std::call_once(once, [] { libbpf_set_print(QuietLibbpf); });
}

// A load or attach that failed, worded with what the error number means for the hook.
Error HookError(std::string_view step, int errnum) {
  std::string text = SystemError(step, errnum).text();
  if (errnum == EPERM || errnum == EACCES) {
    text +=
        " (the hook needs CAP_BPF, CAP_NET_ADMIN and CAP_PERFMON, and bpf() allowed by the "
        "system-call filter)";
  } else if (errnum == EINVAL || errnum == kKernelNotSupported || errnum == EOPNOTSUPP ||
             errnum == E2BIG) {
    text +=
        " (the kernel lacks cgroup connect hooks or the BPF ring buffer: 5.8 or later is "
        "needed)";
  } else if (errnum == ENOSYS) {
    text += " (the kernel has no bpf() system call)";
  }
  return Error(std::move(text));
}

struct SkeletonCloser {
  void operator()(connect_guard* s) const { connect_guard__destroy(s); }
};
using Skeleton = std::unique_ptr<connect_guard, SkeletonCloser>;

Result<Skeleton> OpenAndLoad() {
  SilenceLibbpfOnce();
  Skeleton skel(connect_guard__open());
  if (!skel) return HookError("open the BPF object", errno);
  if (int err = connect_guard__load(skel.get()); err != 0) {
    return HookError("load the BPF program", -err);
  }
  return skel;
}

// Makes the hash map `fd` hold exactly `keys` (value 1): new keys are added before stale
// ones go, so a key in both sets is never missing for a moment.
template <typename Key>
Status ReplaceKeys(int fd, const std::set<Key>& keys, std::string_view what) {
  const uint8_t one = 1;
  for (Key k : keys) {
    if (bpf_map_update_elem(fd, &k, &one, BPF_ANY) != 0) {
      return SystemError("update the " + std::string(what) + " map", errno);
    }
  }
  std::vector<Key> stale;
  Key cur{};
  Key next{};
  const Key* prev = nullptr;
  while (bpf_map_get_next_key(fd, prev, &next) == 0) {
    if (!keys.contains(next)) stale.push_back(next);
    cur = next;
    prev = &cur;
  }
  for (Key k : stale) bpf_map_delete_elem(fd, &k);
  return OkStatus();
}

// kernfs's file handle type: the handle is the node's 64-bit id, which is what
// bpf_get_current_cgroup_id gives.
constexpr int kKernfsHandleType = 0xfe;

class SystemConnectHook final : public ConnectHook {
 public:
  // `root_fd`: any directory of the hierarchy (open_by_handle_at resolves in its file
  // system); `root`: the hierarchy's mount point, cut off the paths. Takes `root_fd`.
  SystemConnectHook(Skeleton skel, int root_fd, std::string root)
      : skel_(std::move(skel)), root_fd_(root_fd), root_(std::move(root)) {}
  ~SystemConnectHook() override {
    if (ring_ != nullptr) ring_buffer__free(ring_);
    if (root_fd_ >= 0) ::close(root_fd_);
    // The links go with the skeleton: the program is detached.
  }

  Result<std::string> CgroupPath(uint64_t id) override {
    alignas(file_handle) unsigned char buf[sizeof(file_handle) + sizeof id];
    auto* handle = reinterpret_cast<file_handle*>(buf);
    handle->handle_bytes = sizeof id;
    handle->handle_type = kKernfsHandleType;
    std::memcpy(handle->f_handle, &id, sizeof id);
    // Needs CAP_DAC_READ_SEARCH.
    int fd = ::open_by_handle_at(root_fd_, handle, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SystemError("open_by_handle_at", errno);
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), path, sizeof path);
    const int err = errno;
    ::close(fd);
    if (n <= 0) return SystemError("readlink " + link, err);
    std::string text(path, static_cast<size_t>(n));
    if (text == root_) return std::string("/");
    if (text.starts_with(root_ + "/")) text.erase(0, root_.size());
    return text;
  }

  Status Attach(int cgroup_fd) {
    skel_->links.mw_connect4 = bpf_program__attach_cgroup(skel_->progs.mw_connect4, cgroup_fd);
    if (skel_->links.mw_connect4 == nullptr) return HookError("attach cgroup/connect4", errno);
    skel_->links.mw_connect6 = bpf_program__attach_cgroup(skel_->progs.mw_connect6, cgroup_fd);
    if (skel_->links.mw_connect6 == nullptr) return HookError("attach cgroup/connect6", errno);
    ring_ = ring_buffer__new(bpf_map__fd(skel_->maps.events), &SystemConnectHook::OnEvent, this,
                             nullptr);
    if (ring_ == nullptr) return HookError("open the ring buffer", errno);
    return OkStatus();
  }

  Status Apply(const ConnectPolicy& policy) override {
    if (policy.ports.size() > kConnectHookMaxPorts) {
      return Error("more than " + std::to_string(kConnectHookMaxPorts) + " watched ports");
    }
    if (policy.allowed_uids.size() > kConnectHookMaxIds ||
        policy.allowed_gids.size() > kConnectHookMaxIds) {
      return Error("more than " + std::to_string(kConnectHookMaxIds) + " allowed users or groups");
    }
    if (Status s =
            ReplaceKeys(bpf_map__fd(skel_->maps.ports),
                        std::set<uint16_t>(policy.ports.begin(), policy.ports.end()), "ports");
        !s.ok()) {
      return s;
    }
    if (Status s = ReplaceKeys(
            bpf_map__fd(skel_->maps.allowed_uids),
            std::set<uint32_t>(policy.allowed_uids.begin(), policy.allowed_uids.end()), "users");
        !s.ok()) {
      return s;
    }
    if (Status s = ReplaceKeys(
            bpf_map__fd(skel_->maps.allowed_gids),
            std::set<uint32_t>(policy.allowed_gids.begin(), policy.allowed_gids.end()), "groups");
        !s.ok()) {
      return s;
    }
    const uint32_t zero = 0;
    const mw_guard_settings settings{
        .mode = policy.block ? static_cast<uint32_t>(MW_GUARD_BLOCK) : MW_GUARD_DETECT,
        .dry_run = policy.dry_run ? 1u : 0u};
    if (bpf_map_update_elem(bpf_map__fd(skel_->maps.settings), &zero, &settings, BPF_ANY) != 0) {
      return SystemError("update the settings map", errno);
    }
    return OkStatus();
  }

  Result<size_t> Poll(std::chrono::milliseconds timeout,
                      const std::function<void(const ConnectEvent&)>& handle) override {
    handle_ = &handle;
    handed_ = 0;
    int n = ring_buffer__poll(ring_, static_cast<int>(timeout.count()));
    handle_ = nullptr;
    if (n < 0 && n != -EINTR) return SystemError("poll the ring buffer", -n);
    return handed_;
  }

  uint64_t TakeLost() override {
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) return 0;
    std::vector<uint64_t> per_cpu(static_cast<size_t>(cpus));
    const uint32_t zero = 0;
    if (bpf_map_lookup_elem(bpf_map__fd(skel_->maps.lost), &zero, per_cpu.data()) != 0) return 0;
    uint64_t total = 0;
    for (uint64_t n : per_cpu) total += n;
    // The counters only grow (resetting them would race with the program).
    const uint64_t taken = total - lost_seen_;
    lost_seen_ = total;
    return taken;
  }

 private:
  static int OnEvent(void* self_ptr, void* data, size_t size) {
    auto* self = static_cast<SystemConnectHook*>(self_ptr);
    if (size < sizeof(mw_connect_event) || self->handle_ == nullptr) return 0;
    mw_connect_event raw;
    std::memcpy(&raw, data, sizeof raw);
    ConnectEvent e;
    e.pid = raw.pid;
    e.tgid = raw.tgid;
    e.uid = raw.uid;
    e.gid = raw.gid;
    e.cgroup_id = raw.cgroup_id;
    e.cookie = raw.cookie;
    e.ipv6 = raw.family == AF_INET6;
    std::copy_n(raw.dst, 16, e.dst.begin());
    std::copy_n(raw.src, 16, e.src.begin());
    e.dst_port = raw.dst_port;
    e.src_port = raw.src_port;
    e.comm.assign(raw.comm, strnlen(raw.comm, sizeof raw.comm));
    e.verdict = raw.verdict == MW_CONNECT_BLOCKED       ? ConnectVerdict::kBlocked
                : raw.verdict == MW_CONNECT_WOULD_BLOCK ? ConnectVerdict::kWouldBlock
                                                        : ConnectVerdict::kPassed;
    ++self->handed_;
    (*self->handle_)(e);
    return 0;
  }

  Skeleton skel_;
  const int root_fd_;
  const std::string root_;
  ring_buffer* ring_ = nullptr;
  const std::function<void(const ConnectEvent&)>* handle_ = nullptr;
  size_t handed_ = 0;
  uint64_t lost_seen_ = 0;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Status CheckCgroup2(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return SystemError("statfs " + dir, errno);
  if (fs.f_type != CGROUP2_SUPER_MAGIC) {
    return Error(dir + " is not a cgroup v2 directory (no cgroup2 file system mounted there)");
  }
  return OkStatus();
}

Result<std::string> DefaultCgroupRoot() {
  for (const char* dir : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    if (CheckCgroup2(dir).ok()) return std::string(dir);
  }
  return Error("no cgroup v2 hierarchy at /sys/fs/cgroup or /sys/fs/cgroup/unified");
}

Result<std::unique_ptr<ConnectHook>> SystemConnectHooks::Attach(const std::string& cgroup_dir,
                                                                const ConnectPolicy& policy) {
  if (Status s = CheckCgroup2(cgroup_dir); !s.ok()) return s.error();
  Fd cgroup(::open(cgroup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cgroup.get() < 0) return SystemError("open " + cgroup_dir, errno);
  Result<Skeleton> skel = OpenAndLoad();
  if (!skel.ok()) return skel.error();
  // Cgroup paths are written from the hierarchy's root when the directory lies in it.
  Result<std::string> root = DefaultCgroupRoot();
  const std::string base =
      root.ok() && (cgroup_dir == root.value() || cgroup_dir.starts_with(root.value() + "/"))
          ? root.value()
          : cgroup_dir;
  int root_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return SystemError("open " + base, errno);
  auto hook = std::make_unique<SystemConnectHook>(std::move(skel).value(), root_fd, base);
  // The policy is in the maps before the first connect is judged.
  if (Status s = hook->Apply(policy); !s.ok()) return Wrap("fill the BPF maps", s.error());
  if (Status s = hook->Attach(cgroup.get()); !s.ok()) return s.error();
  return std::unique_ptr<ConnectHook>(std::move(hook));
}

Status SystemConnectHooks::Probe(const std::string& cgroup_dir) {
  if (Status s = CheckCgroup2(cgroup_dir); !s.ok()) return s;
  Fd cgroup(::open(cgroup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cgroup.get() < 0) return SystemError("open " + cgroup_dir, errno);
  Result<Skeleton> skel = OpenAndLoad();
  if (!skel.ok()) return skel.error();
  return OkStatus();
}

}  // namespace mw
