// Linux packet socket seam: one raw AF_PACKET socket bound to one interface.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"
#include "platform/net_interfaces.h"

namespace mw {

// The most of a frame a reader ever needs: an Ethernet frame of the standard MTU.
inline constexpr size_t kCaptureSnapLength = 1514;

class PacketSocket {
 public:
  // Closes the socket.
  virtual ~PacketSocket() = default;
  // Waits for the next frame seen on the interface (either direction) and copies it,
  // link-layer header first, into `buffer`; a longer frame is cut to the buffer.
  // Returns the number of bytes placed, or "<call>: <system error>".
  // One thread per socket.
  virtual Result<size_t> Read(std::span<uint8_t> buffer) = 0;
};

class PacketSockets {
 public:
  virtual ~PacketSockets() = default;
  // Opens a raw packet socket for every protocol (ETH_P_ALL) bound to `nif`'s index: no
  // frame is filtered out, no promiscuous mode, no time-out. Errors read
  // "<call>: <system error>" with the failing call ("socket", "bind", ...).
  virtual Result<std::unique_ptr<PacketSocket>> Open(const NetInterface& nif) = 0;
};

class SystemPacketSockets final : public PacketSockets {
 public:
  Result<std::unique_ptr<PacketSocket>> Open(const NetInterface& nif) override;
};

}  // namespace mw
