// Linux packet socket seam: one raw AF_PACKET socket bound to one interface, with a
// classic BPF program that selects the frames it receives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"
#include "platform/net_interfaces.h"

namespace mw {

// The most of a frame a reader ever needs: an Ethernet frame of the standard MTU.
inline constexpr size_t kCaptureSnapLength = 1514;

// One classic BPF instruction, laid out as the kernel's struct sock_filter.
struct BpfInstruction {
  uint16_t code = 0;
  uint8_t jt = 0;
  uint8_t jf = 0;
  uint32_t k = 0;
};

class PacketSocket {
 public:
  // Closes the socket.
  virtual ~PacketSocket() = default;
  // Waits for the next frame that the socket's program passes (either direction) and
  // copies it, link-layer header first, into `buffer`; a longer frame is cut to the
  // buffer. Returns the number of bytes placed, or "<call>: <system error>".
  // One thread per socket.
  virtual Result<size_t> Read(std::span<uint8_t> buffer) = 0;
  // Frames the kernel dropped because the socket's queue was full, since the last call.
  virtual Result<uint64_t> TakeDrops() = 0;
};

class PacketSockets {
 public:
  virtual ~PacketSockets() = default;
  // Opens a raw packet socket for every protocol (ETH_P_ALL) bound to `nif`'s index, no
  // promiscuous mode, no time-out. `filter` runs in the kernel on every frame, from the
  // link-layer header: a frame for which it returns 0 never reaches the socket, any
  // other result is the number of bytes kept. It is in place before the socket is bound,
  // so no frame escapes it. Errors read "<call>: <system error>" with the failing call
  // ("socket", "setsockopt", "bind", ...).
  virtual Result<std::unique_ptr<PacketSocket>> Open(const NetInterface& nif,
                                                     std::span<const BpfInstruction> filter) = 0;
};

class SystemPacketSockets final : public PacketSockets {
 public:
  Result<std::unique_ptr<PacketSocket>> Open(const NetInterface& nif,
                                             std::span<const BpfInstruction> filter) override;
};

// Attaches `filter` to any socket (SO_ATTACH_FILTER): the kernel checks the program and
// refuses an invalid one. "setsockopt: <system error>" on failure.
Status AttachBpfFilter(int fd, std::span<const BpfInstruction> filter);

}  // namespace mw
