#include "platform/packet_socket.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace mw {

namespace {

class SystemPacketSocket final : public PacketSocket {
 public:
  explicit SystemPacketSocket(int fd) : fd_(fd) {}
  ~SystemPacketSocket() override { ::close(fd_); }

  Result<size_t> Read(std::span<uint8_t> buffer) override {
    // Without MSG_TRUNC the result is the number of bytes copied, so a frame longer
    // than the buffer arrives cut to it.
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return SystemError("recvfrom", errno);
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<PacketSocket>> SystemPacketSockets::Open(const NetInterface& nif) {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket", errno);
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = nif.index;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return SystemError("bind", err);
  }
  return std::unique_ptr<PacketSocket>(std::make_unique<SystemPacketSocket>(fd));
}

}  // namespace mw
