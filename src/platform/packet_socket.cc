#include "platform/packet_socket.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace mw {

static_assert(sizeof(BpfInstruction) == sizeof(sock_filter));
static_assert(offsetof(BpfInstruction, k) == offsetof(sock_filter, k));

namespace {

// The filter passes only the few frames the monitor judges, so each is read with its
// own recv(): no ring and no batching, and a frame is in user space as soon as the
// kernel has queued it (a block-based ring would hold a lone frame until its block
// times out). The queue is the socket's receive buffer; when the reader falls behind
// it, the kernel drops frames and counts them (TakeDrops).
constexpr int kReceiveBuffer = 1 << 20;  // capped by net.core.rmem_max

class FilteredPacketSocket final : public PacketSocket {
 public:
  explicit FilteredPacketSocket(int fd) : fd_(fd) {}
  ~FilteredPacketSocket() override { ::close(fd_); }

  Result<size_t> Read(std::span<uint8_t> buffer) override {
    while (true) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return SystemError("recvfrom", errno);
    }
  }

  Result<uint64_t> TakeDrops() override {
    tpacket_stats stats{};
    socklen_t len = sizeof stats;
    // Reading the statistics resets them.
    if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len) != 0) {
      return SystemError("getsockopt", errno);
    }
    return uint64_t{stats.tp_drops};
  }

 private:
  int fd_;
};

}  // namespace

Status AttachBpfFilter(int fd, std::span<const BpfInstruction> filter) {
  sock_fprog program{static_cast<unsigned short>(filter.size()),
                     reinterpret_cast<sock_filter*>(const_cast<BpfInstruction*>(filter.data()))};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    return SystemError("setsockopt", errno);
  }
  return OkStatus();
}

Result<std::unique_ptr<PacketSocket>> SystemPacketSockets::Open(
    const NetInterface& nif, std::span<const BpfInstruction> filter) {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket", errno);
  auto fail = [fd](const Error& e) {
    ::close(fd);
    return e;
  };
  // A socket made with protocol 0 receives nothing until it is bound with one, so the
  // filter is in place before the first frame arrives.
  if (Status s = AttachBpfFilter(fd, filter); !s.ok()) return fail(s.error());
  int size = kReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    return fail(SystemError("setsockopt", errno));
  }
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = nif.index;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(SystemError("bind", errno));
  }
  return std::unique_ptr<PacketSocket>(std::make_unique<FilteredPacketSocket>(fd));
}

}  // namespace mw
