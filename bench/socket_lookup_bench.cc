// The cost of finding one connection's socket owner, by socket diagnostics (the kernel's
// connection hash) and by reading /proc/net/tcp (the fallback), with 1,000, 10,000 and 50,000
// open TCP sockets on the host. Runs in a network namespace of its own (root only), so
// the host's sockets neither count nor show up:
//
//   build/bench/socket_lookup_bench
//
// The sockets are loopback connections, both ends open (N sockets = N/2 connections),
// plus one listener. Each iteration looks up the client end of a different connection.
// The table reader stops at the matching line, so on average it reads half the table.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/proc_files.h"
#include "platform/sock_diag.h"
#include "trafficcheck/address_text.h"
#include "trafficcheck/net_tcp.h"

namespace {

// The open sockets. A process may hold fewer descriptors than that here (the hard limit
// can be 20,000 and cannot be raised without CAP_SYS_RESOURCE), so each batch of
// connections is handed to a child process that only holds them, and the benchmark
// keeps just their port numbers.
struct Pool {
  static constexpr size_t kBatch = 8000;  // connections per holder: 16,000 descriptors
  int listener = -1;
  uint16_t listen_port = 0;
  std::vector<uint16_t> client_ports;
  std::vector<pid_t> holders;

  size_t sockets() const { return client_ports.size() * 2; }

  // Opens connections until at least `sockets` sockets (besides the listener) are open.
  void Grow(size_t sockets_wanted) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listen_port);
    while (sockets() < sockets_wanted) {
      std::vector<int> fds;
      for (size_t i = 0; i < kBatch && sockets() < sockets_wanted; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          perror("connect");
          exit(1);
        }
        int srv = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
        client_ports.push_back(ntohs(local.sin_port));
        fds.push_back(c);
        fds.push_back(srv);
      }
      pid_t holder = fork();
      if (holder == 0) {
        while (true) pause();
      }
      holders.push_back(holder);
      for (int fd : fds) close(fd);
    }
  }

  ~Pool() {
    for (pid_t h : holders) {
      kill(h, SIGKILL);
      waitpid(h, nullptr, 0);
    }
  }

  mw::TcpConnection Tuple(size_t i) const {
    mw::TcpConnection t;
    t.local = t.remote = mw::MapIPv4({127, 0, 0, 1});
    t.local_port = client_ports[i];
    t.remote_port = listen_port;
    return t;
  }
};

Pool* pool = nullptr;

// Arguments: the number of sockets, and the way (0: socket diagnostics, 1: the tables).
void BM_OwnerLookup(benchmark::State& state) {
  pool->Grow(static_cast<size_t>(state.range(0)));
  const bool tables = state.range(1) == 1;
  mw::NetlinkSocketDiag diag;
  mw::SystemProcFiles files;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    if (tables) {
      found += mw::getUIDFromPort(files, pool->Tuple(i)).ok();
    } else {
      auto r = diag.Find(pool->Tuple(i));
      found += r.ok() && r.value().has_value();
    }
    i = (i + 7919) % pool->client_ports.size();
  }
  if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("a lookup failed");
  state.SetLabel(std::to_string(pool->sockets()) + " sockets, " +
                 (tables ? "/proc/net/tcp" : "sock_diag"));
}
// Growing only: the smaller pool is measured first.
BENCHMARK(BM_OwnerLookup)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (unshare(CLONE_NEWNET) != 0) {
    perror("unshare(CLONE_NEWNET) (run as root)");
    return 1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  ifr.ifr_flags = IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
    perror("lo up");
    return 1;
  }
  close(fd);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  static Pool p;
  p.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(p.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(p.listener, 1024) != 0 ||
      getsockname(p.listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    perror("listener");
    return 1;
  }
  p.listen_port = ntohs(a.sin_port);
  pool = &p;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
