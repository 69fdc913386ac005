/*
 * Walks a captured frame from Ethernet through VLAN tags and IPv4 or IPv6 to TCP, noting each
 * layer passed and the few fields callers need. FrameDecoder does the walk and, as a friend,
 * writes straight into the DecodedFrame; each step hands the remaining bytes to the next. The walk
 * ends at the TCP header, at a later fragment, at a protocol it does not follow or at the first
 * fault. The two DecodeFrame functions start it on an empty result, and Describe renders the
 * outcome as text.
 */
#include "trafficcheck/frame_decoder.h"

#include <algorithm>
#include <cstring>

namespace mw {

namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeVlan = 0x8100;     // 802.1Q
constexpr uint16_t kEtherTypeQinQ = 0x88A8;     // 802.1ad service tag
constexpr uint16_t kEtherTypeQinQOld = 0x9100;  // pre-standard double tagging

constexpr uint8_t kProtoHopByHop = 0;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoRouting = 43;
constexpr uint8_t kProtoFragment = 44;
constexpr uint8_t kProtoAH = 51;
constexpr uint8_t kProtoDestOpts = 60;

constexpr size_t kEthernetLen = 14;
constexpr size_t kVlanTagLen = 4;
constexpr size_t kIPv4MinLen = 20;
constexpr size_t kIPv6Len = 40;
constexpr size_t kTcpMinLen = 20;

// Needs two readable bytes at p, which callers check beforehand. Putting the value together byte
// by byte works at odd addresses and on hosts of either byte order.
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

// Walks the headers of one frame. `rest` is always the unread part of the current
// layer's bytes; every read is preceded by a size check on it.
class FrameDecoder {
 public:
  // The target must be freshly constructed: Push appends to its layer list, and the has_ flags are
  // only ever set here.
  explicit FrameDecoder(DecodedFrame& out) : out_(out) {}

  void Decode(std::span<const uint8_t> frame) {
    if (frame.size() < kEthernetLen) return Fail(LayerType::kEthernet, DecodeFault::kTruncated);
    // The EtherType follows the two 6-byte MAC addresses, hence offset 12.
    uint16_t ether_type = Be16(frame.data() + 12);
    Push(LayerType::kEthernet);
    std::span<const uint8_t> rest = frame.subspan(kEthernetLen);

    size_t tags = 0;
    while (ether_type == kEtherTypeVlan || ether_type == kEtherTypeQinQ ||
           ether_type == kEtherTypeQinQOld) {
      // A ninth tag is refused. This limit and the one on IPv6 extensions bound the number of Push
      // calls.
      if (tags == DecodedFrame::kMaxVlanTags) {
        return Fail(LayerType::kVlanTag, DecodeFault::kMalformed);
      }
      if (rest.size() < kVlanTagLen) return Fail(LayerType::kVlanTag, DecodeFault::kTruncated);
      // A tag holds two bytes of control information and then the type of what follows: after
      // 0x8100, the bytes 00 05 08 00 lead on to IPv4.
      ether_type = Be16(rest.data() + 2);
      Push(LayerType::kVlanTag);
      rest = rest.subspan(kVlanTagLen);
      ++tags;
    }

    if (ether_type == kEtherTypeIPv4) return DecodeIPv4(rest);
    if (ether_type == kEtherTypeIPv6) return DecodeIPv6(rest);
    // Anything else (ARP, 802.3 length fields, ...) ends the decoding without a fault.
  }

 private:
  // There is no bounds check because the walk cannot fill the array: Ethernet, 8 tags, one IP
  // header, 8 extensions and a final TCP or fragment entry make 19, and kMaxLayers is 20.
  void Push(LayerType t) { out_.layers_[out_.layer_count_++] = t; }

  // The failing layer is not pushed, so layers() ends with the last one that decoded. Callers
  // return straight after, which keeps the first fault from being overwritten.
  void Fail(LayerType at, DecodeFault fault) {
    out_.fault_ = fault;
    out_.fault_layer_ = at;
  }

  void DecodeIPv4(std::span<const uint8_t> rest) {
    if (rest.size() < kIPv4MinLen) return Fail(LayerType::kIPv4, DecodeFault::kTruncated);
    const uint8_t* h = rest.data();
    // The low four bits count 32-bit words: a first byte of 0x45 means version 4 and 5 * 4 = 20
    // bytes.
    const size_t header_len = static_cast<size_t>(h[0] & 0x0F) * 4;
    const size_t total_len = Be16(h + 2);
    if ((h[0] >> 4) != 4 || header_len < kIPv4MinLen || total_len < header_len) {
      return Fail(LayerType::kIPv4, DecodeFault::kMalformed);
    }
    // Together with the total_len test above, this keeps the payload subtraction below from
    // wrapping. With 46 bytes left, a total length of 40 and a 20-byte header, the payload is 20
    // bytes and 6 bytes of padding are dropped.
    if (rest.size() < header_len) return Fail(LayerType::kIPv4, DecodeFault::kTruncated);
    std::memcpy(out_.ipv4_.src.data(), h + 12, 4);
    std::memcpy(out_.ipv4_.dst.data(), h + 16, 4);
    out_.has_ipv4_ = true;
    Push(LayerType::kIPv4);

    // The mask removes the flag bits, so 0x4000 (don't fragment) and 0x2000 (first of several
    // fragments) both give offset 0 and go on to TCP.
    const uint16_t fragment_offset = Be16(h + 6) & 0x1FFF;
    const uint8_t protocol = h[9];
    // Ethernet padding after the datagram is dropped; a datagram longer than the frame
    // (cut by the capture length) is decoded as far as it goes.
    std::span<const uint8_t> payload =
        rest.subspan(header_len, std::min(rest.size(), total_len) - header_len);
    // A later fragment starts in the middle of the segment, and its bytes would be misread as
    // ports and flags.
    if (fragment_offset != 0) return Push(LayerType::kFragment);
    if (protocol == kProtoTcp) DecodeTcp(payload);
  }

  void DecodeIPv6(std::span<const uint8_t> rest) {
    if (rest.size() < kIPv6Len) return Fail(LayerType::kIPv6, DecodeFault::kTruncated);
    const uint8_t* h = rest.data();
    if ((h[0] >> 4) != 6) return Fail(LayerType::kIPv6, DecodeFault::kMalformed);
    std::memcpy(out_.ipv6_.src.data(), h + 8, 16);
    std::memcpy(out_.ipv6_.dst.data(), h + 24, 16);
    out_.has_ipv6_ = true;
    Push(LayerType::kIPv6);

    // Unlike IPv4's total length, this leaves out the fixed header. A value of 0 makes the payload
    // empty, so a TCP or extension header after it is reported as truncated.
    const size_t payload_len = Be16(h + 4);
    uint8_t next = h[6];
    std::span<const uint8_t> payload =
        rest.subspan(kIPv6Len, std::min(rest.size() - kIPv6Len, payload_len));

    size_t extensions = 0;
    while (next == kProtoHopByHop || next == kProtoRouting || next == kProtoFragment ||
           next == kProtoDestOpts || next == kProtoAH) {
      if (extensions == DecodedFrame::kMaxIPv6Extensions) {
        return Fail(LayerType::kIPv6Extension, DecodeFault::kMalformed);
      }
      // Eight bytes are the smallest extension and cover every field read below.
      if (payload.size() < 8) return Fail(LayerType::kIPv6Extension, DecodeFault::kTruncated);
      const uint8_t* e = payload.data();
      size_t len;
      // The length byte has three meanings: none for a fragment header, which is always 8 bytes;
      // 4-byte words less two for AH, so 4 gives 24 bytes; 8-byte units less one for the others,
      // so 1 gives 16.
      if (next == kProtoFragment) {
        len = 8;
      } else if (next == kProtoAH) {
        len = (static_cast<size_t>(e[1]) + 2) * 4;
      } else {
        len = (static_cast<size_t>(e[1]) + 1) * 8;
      }
      if (payload.size() < len) return Fail(LayerType::kIPv6Extension, DecodeFault::kTruncated);
      Push(LayerType::kIPv6Extension);
      ++extensions;
      // The offset is the upper 13 bits: 0x0001 (first fragment, more to come) gives 0, 0x0008
      // gives 1. This has to be worked out before next is overwritten.
      const bool later_fragment = next == kProtoFragment && (Be16(e + 2) >> 3) != 0;
      next = e[0];
      payload = payload.subspan(len);
      if (later_fragment) return Push(LayerType::kFragment);
    }
    if (next == kProtoTcp) DecodeTcp(payload);
  }

  void DecodeTcp(std::span<const uint8_t> rest) {
    if (rest.size() < kTcpMinLen) return Fail(LayerType::kTcp, DecodeFault::kTruncated);
    const uint8_t* h = rest.data();
    const size_t header_len = static_cast<size_t>(h[12] >> 4) * 4;
    if (header_len < kTcpMinLen) return Fail(LayerType::kTcp, DecodeFault::kMalformed);
    // Options are not read, but a header cut off within them still counts as truncated and yields
    // no ports.
    if (rest.size() < header_len) return Fail(LayerType::kTcp, DecodeFault::kTruncated);
    out_.tcp_.src_port = Be16(h);
    out_.tcp_.dst_port = Be16(h + 2);
    // The ninth flag is the lowest bit of the data offset byte: 0x51 followed by 0x02 gives 0x102.
    out_.tcp_.flags = static_cast<uint16_t>(((h[12] & 0x01) << 8) | h[13]);
    out_.has_tcp_ = true;
    Push(LayerType::kTcp);
  }

  DecodedFrame& out_;
};

void DecodeFrame(std::span<const uint8_t> frame, DecodedFrame& out) {
  // Clears what an earlier frame left behind, so a caller can reuse one object for a whole
  // capture.
  out = DecodedFrame();
  FrameDecoder(out).Decode(frame);
}

DecodedFrame DecodeFrame(std::span<const uint8_t> frame) {
  DecodedFrame out;
  FrameDecoder(out).Decode(frame);
  return out;
}

const char* LayerName(LayerType type) {
  switch (type) {
    case LayerType::kEthernet:
      return "Ethernet";
    case LayerType::kVlanTag:
      return "VLAN";
    case LayerType::kIPv4:
      return "IPv4";
    case LayerType::kIPv6:
      return "IPv6";
    case LayerType::kIPv6Extension:
      return "IPv6Ext";
    case LayerType::kFragment:
      return "Fragment";
    case LayerType::kTcp:
      return "TCP";
  }
  return "?";
}

std::string DecodedFrame::Describe() const {
  std::string s;
  for (LayerType t : layers()) {
    if (!s.empty()) s += ',';
    s += LayerName(t);
  }
  if (fault_ != DecodeFault::kNone) {
    // No comma when nothing was decoded: a frame shorter than 14 bytes gives just
    // "!truncated(Ethernet)".
    if (!s.empty()) s += ',';
    s += fault_ == DecodeFault::kTruncated ? "!truncated(" : "!malformed(";
    s += LayerName(fault_layer_);
    s += ')';
  }
  return s;
}

}  // namespace mw
