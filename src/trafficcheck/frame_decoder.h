// Decoding of captured frames from the Ethernet header down to the TCP header.
//
// DecodeFrame reads only inside the span it is given: every header is checked against
// the bytes left before it is read. A truncated or malformed frame yields the layers
// decoded before the fault, and the fault itself. The decoded frame holds the values it
// extracted, not a view into the buffer, so the caller may reuse the buffer at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace mw {

enum class LayerType : uint8_t {
  kEthernet,
  kVlanTag,  // one 802.1Q or 802.1ad tag
  kIPv4,
  kIPv6,
  kIPv6Extension,  // hop-by-hop, routing, fragment, destination options, AH
  kFragment,       // the payload of a non-first fragment (carries no TCP header)
  kTcp,
};

enum class DecodeFault : uint8_t {
  kNone,
  kTruncated,  // the frame ends inside a header
  kMalformed,  // a header field contradicts itself or the frame
};

struct IPv4Layer {
  std::array<uint8_t, 4> src{};
  std::array<uint8_t, 4> dst{};
};

struct IPv6Layer {
  std::array<uint8_t, 16> src{};
  std::array<uint8_t, 16> dst{};
};

struct TcpLayer {
  static constexpr uint16_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint16_t flags = 0;  // the nine flag bits, NS in bit 8
  bool syn() const { return (flags & kSyn) != 0; }
};

class DecodedFrame {
 public:
  // Enough for Ethernet, the tag limit, one IP header, the extension limit and TCP.
  static constexpr size_t kMaxVlanTags = 8;
  static constexpr size_t kMaxIPv6Extensions = 8;
  static constexpr size_t kMaxLayers = 2 + kMaxVlanTags + 1 + kMaxIPv6Extensions + 1;

  // The layers decoded, in order.
  std::span<const LayerType> layers() const { return {layers_.data(), layer_count_}; }
  DecodeFault fault() const { return fault_; }
  // The layer whose decoding failed; meaningful only when fault() != kNone.
  LayerType fault_layer() const { return fault_layer_; }

  // The first IPv4, IPv6 and TCP layers, or nullptr when the frame has none.
  const IPv4Layer* FirstIPv4() const { return has_ipv4_ ? &ipv4_ : nullptr; }
  const IPv6Layer* FirstIPv6() const { return has_ipv6_ ? &ipv6_ : nullptr; }
  const TcpLayer* FirstTcp() const { return has_tcp_ ? &tcp_ : nullptr; }

  // "Ethernet,VLAN,IPv4,TCP", with ",!truncated(TCP)" or ",!malformed(IPv4)" after a fault.
  std::string Describe() const;

 private:
  friend class FrameDecoder;

  std::array<LayerType, kMaxLayers> layers_{};
  uint8_t layer_count_ = 0;
  DecodeFault fault_ = DecodeFault::kNone;
  LayerType fault_layer_ = LayerType::kEthernet;
  bool has_ipv4_ = false;
  bool has_ipv6_ = false;
  bool has_tcp_ = false;
  IPv4Layer ipv4_;
  IPv6Layer ipv6_;
  TcpLayer tcp_;
};

// Decodes `frame`, which starts with an Ethernet header.
void DecodeFrame(std::span<const uint8_t> frame, DecodedFrame& out);
DecodedFrame DecodeFrame(std::span<const uint8_t> frame);

const char* LayerName(LayerType type);

}  // namespace mw
