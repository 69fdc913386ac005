// What the connection hook adds to a connect() call: nanoseconds per TCP connect(),
// hooked against unhooked, in a loop on this machine's loopback device.
//
//   build/bench/connect_hook_bench [calls]     (root; default 20000 calls per case)
//
// The process moves itself into a child cgroup of its own and into a network namespace
// of its own whose loopback device also holds 192.0.2.5, so a connect there is judged
// in full by the hook (127.0.0.0/8 is let through at once). The hook is attached to that
// child cgroup only. Cases, each run three times in turn with and without the hook:
//   loopback      127.0.0.1:25, a watched port: judged up to the loopback test
//   allowed       192.0.2.5:25 by root, allowed: judged in full, nothing reported
//   reported      192.0.2.5:25, root not allowed (detect): a report per call through the
//                 ring buffer, read by a second thread as the service does
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/connect_hook.h"
#include "support/child_cgroup.h"

namespace {

using Clock = std::chrono::steady_clock;

int Listen(const char* addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    perror("listen");
    exit(1);
  }
  return fd;
}

struct Timing {
  double median = 0;  // ns per connect()
  double mean = 0;
};

// The time of each connect() call alone (the socket made before, closed after, the
// listener's queue drained by a thread): its median and mean.
Timing TimeConnects(const char* addr, uint16_t port, int calls) {
  int listener = Listen(addr, port);
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop.load()) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) close(c);
    }
  });
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  std::vector<double> ns(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Closed with a reset (linger 0), so no time-wait socket piles up between calls.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    const auto start = Clock::now();
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ns[static_cast<size_t>(i)] =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (rc != 0) {
      perror("connect");
      exit(1);
    }
    close(fd);
  }
  stop.store(true);
  shutdown(listener, SHUT_RDWR);
  acceptor.join();
  close(listener);
  Timing t;
  for (double v : ns) t.mean += v / calls;
  std::nth_element(ns.begin(), ns.begin() + calls / 2, ns.end());
  t.median = ns[static_cast<size_t>(calls / 2)];
  return t;
}

// Run count and time of the newest program named mw_connect4 (the one just attached), from
// the kernel's own BPF statistics: what the program itself costs per run.
struct ProgramStats {
  uint64_t runs = 0;
  uint64_t ns = 0;
};
ProgramStats NewestConnect4() {
  ProgramStats out;
  uint32_t id = 0, newest = 0;
  while (bpf_prog_get_next_id(id, &id) == 0) {
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    uint32_t len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && std::string(info.name) == "mw_connect4" &&
        id > newest) {
      newest = id;
      out = {info.run_cnt, info.run_time_ns};
    }
    close(fd);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (geteuid() != 0) {
    fprintf(stderr, "connect_hook_bench: needs root (cgroup, network namespace, bpf)\n");
    return 1;
  }
  mw::testing::ChildCgroup cgroup("mw-connect-bench-" + std::to_string(getpid()));
  if (cgroup.dir().empty()) {
    fprintf(stderr, "no child cgroup: %s\n", cgroup.why().c_str());
    return 1;
  }
  const std::string procs = cgroup.dir() + "/cgroup.procs";
  int cg = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
  if (cg < 0 || write(cg, "0", 1) != 1) {
    perror(procs.c_str());
    return 1;
  }
  close(cg);
  if (unshare(CLONE_NEWNET) != 0 ||
      system("ip link set lo up && ip addr add 192.0.2.5/32 dev lo") != 0) {
    perror("network namespace");
    return 1;
  }

  // The kernel counts the programs' runs and time while this descriptor is open.
  const int stats_fd = bpf_enable_stats(BPF_STATS_RUN_TIME);
  if (stats_fd < 0) perror("bpf_enable_stats (no program times)");
  mw::SystemConnectHooks hooks;
  const mw::ConnectPolicy allow_root{.ports = {25}, .allowed_uids = {0}};
  const mw::ConnectPolicy report_all{.ports = {25}};
  struct Case {
    const char* name;
    const char* addr;
    const mw::ConnectPolicy* policy;
  };
  const Case cases[] = {{"loopback", "127.0.0.1", &allow_root},
                        {"allowed", "192.0.2.5", &allow_root},
                        {"reported", "192.0.2.5", &report_all}};
  printf("ns per connect() call, %d calls per run: median (mean)\n", calls);
  printf("%-9s %18s %18s %18s %12s\n", "case", "unhooked", "hooked", "added", "program");
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      const Timing plain = TimeConnects(c.addr, 25, calls);
      mw::Result<std::unique_ptr<mw::ConnectHook>> hook = hooks.Attach(cgroup.dir(), *c.policy);
      if (!hook.ok()) {
        fprintf(stderr, "attach: %s\n", hook.error().text().c_str());
        return 1;
      }
      std::atomic<bool> stop{false};
      size_t reports = 0;
      std::thread reader([&] {
        while (!stop.load()) {
          mw::Result<size_t> n =
              hook.value()->Poll(std::chrono::milliseconds(100), [](const mw::ConnectEvent&) {});
          if (n.ok()) reports += n.value();
        }
      });
      const Timing hooked = TimeConnects(c.addr, 25, calls);
      stop.store(true);
      reader.join();
      const uint64_t lost = hook.value()->TakeLost();
      const ProgramStats prog = NewestConnect4();
      hook.value().reset();  // detached
      printf(
          "%-9s %9.0f (%6.0f) %9.0f (%6.0f) %9.0f (%6.0f) %9.0f ns  runs %llu, reports %zu, "
          "lost %llu\n",
          c.name, plain.median, plain.mean, hooked.median, hooked.mean,
          hooked.median - plain.median, hooked.mean - plain.mean,
          prog.runs > 0 ? static_cast<double>(prog.ns) / static_cast<double>(prog.runs) : 0.0,
          static_cast<unsigned long long>(prog.runs), reports,
          static_cast<unsigned long long>(lost));
    }
  }
  return 0;
}
