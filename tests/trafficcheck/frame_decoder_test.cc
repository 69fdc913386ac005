// The frame decoder on crafted frames: layers, extracted fields, faults, and bounds.
#include "trafficcheck/frame_decoder.h"

#include <gtest/gtest.h>

#include <random>

#include "support/frame_builder.h"

namespace mw::testing {
namespace {

// These arrays leave out the next-header byte that starts every extension header. Their first byte
// is the length in 8-byte units beyond the first 8 bytes: 0 here, so 7 bytes plus the missing one
// make 8; kDestOpts16 has 1, so 15 plus one make 16.
const std::vector<uint8_t> kHopByHop = {0, 1, 4, 0, 0, 0, 0};       // Pad6
const std::vector<uint8_t> kDestOpts16 = {1, 1, 12, 0, 0, 0, 0, 0,  // PadN of 14
                                          0, 0, 0,  0, 0, 0, 0};
const std::vector<uint8_t> kFragmentFirst = {0, 0x00, 0x01, 0, 0, 0, 7};  // offset 0, M=1
// 0x00B8 is 184: the low three bits hold flags, so the offset is 184 / 8 = 23 units and M is 0,
// the last fragment.
const std::vector<uint8_t> kFragmentLater = {0, 0x00, 0xB8, 0, 0, 0, 7};  // offset 23

// Decodes from an exactly sized heap copy, so a read past the end is caught by ASan.
DecodedFrame DecodeCopy(const std::vector<uint8_t>& bytes, size_t len) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[len == 0 ? 1 : len]);
  std::copy(bytes.begin(), bytes.begin() + static_cast<long>(len), copy.get());
  // The copy is freed on return while callers go on reading layers and addresses, so a
  // DecodedFrame has to hold values, not pointers into the frame.
  return DecodeFrame(std::span<const uint8_t>(copy.get(), len));
}

TEST(FrameDecoderTest, CraftedFrames) {
  struct Case {
    const char* name;
    FrameLayout layout;
    const char* layers;
    uint16_t dst_port;  // checked when the frame has TCP
    uint16_t flags;
  };
  auto with = [](auto&& edit) {
    FrameLayout s;
    edit(s);
    return s;
  };
  // In `ipv4_fragment` the top three bits are flags and the rest the offset in 8-byte units:
  // 0x2000 is "more fragments" at offset 0, where the TCP header is, and 0x0017 is offset 23, byte
  // 184 of the payload. Later fragments have no TCP header to read, so their port and flags are
  // given as 0 and not compared.
  const Case cases[] = {
      {"IPv4 SYN to 25", FrameLayout{}, "Ethernet,IPv4,TCP", 25, 0x02},
      {"IPv6 SYN to 25", with([](FrameLayout& s) { s.ipv6 = true; }), "Ethernet,IPv6,TCP", 25,
       0x02},
      {"SYN+ACK", with([](FrameLayout& s) { s.tcp_flags = 0x12; }), "Ethernet,IPv4,TCP", 25, 0x12},
      {"port 587", with([](FrameLayout& s) { s.dst_port = 587; }), "Ethernet,IPv4,TCP", 587, 0x02},
      {"802.1Q", with([](FrameLayout& s) { s.vlan_tpids = {0x8100}; }), "Ethernet,VLAN,IPv4,TCP",
       25, 0x02},
      {"802.1ad + 802.1Q, IPv6", with([](FrameLayout& s) {
         s.vlan_tpids = {0x88A8, 0x8100};
         s.ipv6 = true;
       }),
       "Ethernet,VLAN,VLAN,IPv6,TCP", 25, 0x02},
      {"IPv4 options", with([](FrameLayout& s) { s.ipv4_options = {0x94, 4, 0, 0, 1, 1, 1, 0}; }),
       "Ethernet,IPv4,TCP", 25, 0x02},
      {"IPv6 hop-by-hop and destination options", with([](FrameLayout& s) {
         s.ipv6 = true;
         // Each pair is the extension's protocol number and its body: 0 hop-by-hop, 60 destination
         // options, 44 fragment.
         s.ipv6_extensions = {{0, kHopByHop}, {60, kDestOpts16}};
       }),
       "Ethernet,IPv6,IPv6Ext,IPv6Ext,TCP", 25, 0x02},
      {"IPv6 first fragment carries TCP", with([](FrameLayout& s) {
         s.ipv6 = true;
         s.ipv6_extensions = {{44, kFragmentFirst}};
       }),
       "Ethernet,IPv6,IPv6Ext,TCP", 25, 0x02},
      {"IPv6 later fragment", with([](FrameLayout& s) {
         s.ipv6 = true;
         s.ipv6_extensions = {{44, kFragmentLater}};
       }),
       "Ethernet,IPv6,IPv6Ext,Fragment", 0, 0},
      {"IPv4 first fragment carries TCP", with([](FrameLayout& s) { s.ipv4_fragment = 0x2000; }),
       "Ethernet,IPv4,TCP", 25, 0x02},
      {"IPv4 later fragment", with([](FrameLayout& s) { s.ipv4_fragment = 0x0017; }),
       "Ethernet,IPv4,Fragment", 0, 0},
      {"UDP", with([](FrameLayout& s) { s.protocol = 17; }), "Ethernet,IPv4", 0, 0},
      {"padded minimum frame", with([](FrameLayout& s) {
         // Without TCP options the headers take 14 + 20 + 20 = 54 bytes, so ten bytes of padding
         // follow the IP packet and must not disturb the decoding.
         s.tcp_option_bytes = 0;
         s.pad_to = 64;
       }),
       "Ethernet,IPv4,TCP", 25, 0x02},
      {"ECE/CWR/NS flags kept", with([](FrameLayout& s) { s.tcp_flags = 0xC2; }),
       "Ethernet,IPv4,TCP", 25, 0xC2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltFrame f = BuildFrame(c.layout);
    DecodedFrame d = DecodeCopy(f.bytes, f.bytes.size());
    EXPECT_EQ(d.Describe(), c.layers);
    if (c.layout.ipv6) {
      ASSERT_NE(d.FirstIPv6(), nullptr);
      EXPECT_EQ(d.FirstIPv4(), nullptr);
      EXPECT_EQ(d.FirstIPv6()->src, c.layout.src6);
      EXPECT_EQ(d.FirstIPv6()->dst, c.layout.dst6);
    } else {
      ASSERT_NE(d.FirstIPv4(), nullptr);
      EXPECT_EQ(d.FirstIPv6(), nullptr);
      EXPECT_EQ(d.FirstIPv4()->src, c.layout.src4);
      EXPECT_EQ(d.FirstIPv4()->dst, c.layout.dst4);
    }
    // Skipping the checks when there is no TCP layer hides nothing, as the comparison of
    // Describe() above already settles whether one is expected.
    if (d.FirstTcp() != nullptr) {
      EXPECT_EQ(d.FirstTcp()->src_port, c.layout.src_port);
      EXPECT_EQ(d.FirstTcp()->dst_port, c.dst_port);
      EXPECT_EQ(d.FirstTcp()->flags, c.flags);
      EXPECT_EQ(d.FirstTcp()->syn(), (c.flags & 0x02) != 0);
    }
  }
}

TEST(FrameDecoderTest, TcpNsFlagIsBitEight) {
  BuiltFrame f = BuildFrame(FrameLayout{});
  // Byte 46 holds the TCP data offset in its upper half and NS in its lowest bit. NS lands above
  // the eight ordinary flags, so SYN 0x02 becomes 0x102.
  f.bytes[14 + 20 + 12] |= 0x01;
  DecodedFrame d = DecodeCopy(f.bytes, f.bytes.size());
  ASSERT_NE(d.FirstTcp(), nullptr);
  EXPECT_EQ(d.FirstTcp()->flags, 0x102);
}

TEST(FrameDecoderTest, MalformedHeaders) {
  // A field that contradicts its own header is malformed; a header that runs past the bytes
  // available is truncated. IHL 4 means 16 bytes, below the minimum of 20. IHL 15 means 60, so
  // IPv4 ends at 14 + 60 = 74, the frame's end: it fits, and TCP has nothing left. A total length
  // of 30 leaves TCP 10 bytes of the 20 it needs. Protocols the decoder does not follow, such as
  // ARP or ESP, end the layers without a fault.
  struct Case {
    const char* name;
    size_t offset;  // byte to overwrite in the plain IPv4 SYN (or IPv6 SYN)
    uint8_t value;
    bool ipv6;
    const char* layers;
  };
  // Plain IPv4 SYN: Ethernet 0-13, IPv4 14-33, TCP 34-73.
  const Case cases[] = {
      {"IP version 6 in an IPv4 ether type", 14, 0x65, false, "Ethernet,!malformed(IPv4)"},
      {"IHL below 5", 14, 0x44, false, "Ethernet,!malformed(IPv4)"},
      {"IHL beyond the frame", 14, 0x4F, false, "Ethernet,IPv4,!truncated(TCP)"},
      {"total length below the header", 17, 10, false, "Ethernet,!malformed(IPv4)"},
      {"total length cuts the TCP header", 17, 30, false, "Ethernet,IPv4,!truncated(TCP)"},
      {"TCP data offset below 5", 14 + 20 + 12, 0x40, false, "Ethernet,IPv4,!malformed(TCP)"},
      {"TCP data offset beyond the frame", 14 + 20 + 12, 0xF0, false,
       "Ethernet,IPv4,!truncated(TCP)"},
      {"ARP", 13, 0x06, false, "Ethernet"},
      {"802.3 length field", 12, 0x00, false, "Ethernet"},
      {"IPv6 version 4", 14, 0x40, true, "Ethernet,!malformed(IPv6)"},
      {"IPv6 payload length cuts TCP", 14 + 5, 10, true, "Ethernet,IPv6,!truncated(TCP)"},
      {"IPv6 ESP ends decoding", 14 + 6, 50, true, "Ethernet,IPv6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameLayout s;
    s.ipv6 = c.ipv6;
    BuiltFrame f = BuildFrame(s);
    // No checksum is recomputed after the overwrite, so the cases that still expect an IPv4 layer
    // rely on the decoder not verifying it.
    f.bytes[c.offset] = c.value;
    EXPECT_EQ(DecodeCopy(f.bytes, f.bytes.size()).Describe(), c.layers);
  }
}

TEST(FrameDecoderTest, TagAndExtensionLimits) {
  FrameLayout eight;
  eight.vlan_tpids.assign(8, 0x8100);
  EXPECT_EQ(
      DecodeCopy(BuildFrame(eight).bytes, BuildFrame(eight).bytes.size()).FirstTcp()->dst_port, 25);
  FrameLayout nine;
  nine.vlan_tpids.assign(9, 0x8100);
  BuiltFrame f9 = BuildFrame(nine);
  DecodedFrame d9 = DecodeCopy(f9.bytes, f9.bytes.size());
  EXPECT_EQ(d9.fault(), DecodeFault::kMalformed);
  EXPECT_EQ(d9.fault_layer(), LayerType::kVlanTag);
  // Ethernet and the eight accepted tags; the ninth is named as the fault layer and not added to
  // the list.
  EXPECT_EQ(d9.layers().size(), 9u);

  FrameLayout many;
  many.ipv6 = true;
  many.ipv6_extensions.assign(9, {60, kHopByHop});
  BuiltFrame fm = BuildFrame(many);
  DecodedFrame dm = DecodeCopy(fm.bytes, fm.bytes.size());
  EXPECT_EQ(dm.fault(), DecodeFault::kMalformed);
  EXPECT_EQ(dm.fault_layer(), LayerType::kIPv6Extension);
  EXPECT_EQ(dm.FirstTcp(), nullptr);
  // A fault further in does not take back the IP header already decoded.
  ASSERT_NE(dm.FirstIPv6(), nullptr);
}

// Cutting a frame anywhere gives the layers that fit entirely, then a truncation fault
// at the next one; at a header boundary exactly the headers before it.
TEST(FrameDecoderTest, TruncatedAtEveryLength) {
  FrameLayout v4;
  v4.vlan_tpids = {0x88A8, 0x8100};
  v4.ipv4_options = {1, 1, 1, 0};
  FrameLayout v6;
  v6.ipv6 = true;
  v6.vlan_tpids = {0x8100};
  v6.ipv6_extensions = {{0, kHopByHop}, {44, kFragmentFirst}};
  for (const FrameLayout& layout : {v4, v6}) {
    BuiltFrame f = BuildFrame(layout);
    DecodedFrame full = DecodeCopy(f.bytes, f.bytes.size());
    ASSERT_EQ(full.fault(), DecodeFault::kNone);
    ASSERT_EQ(full.layers().size(), f.boundaries.size());
    for (size_t len = 0; len < f.bytes.size(); ++len) {
      SCOPED_TRACE(::testing::Message() << full.Describe() << " cut to " << len);
      DecodedFrame d = DecodeCopy(f.bytes, len);
      // Counts the headers that end within the cut. In the IPv6 layout they end at 14, 18, 58, 66,
      // 74 and 114, so a cut to 60 leaves three complete and the fault belongs to the fourth, the
      // hop-by-hop header.
      size_t complete = 0;
      while (complete < f.boundaries.size() && f.boundaries[complete] <= len) ++complete;
      ASSERT_EQ(d.layers().size(), complete) << d.Describe();
      // Safe to compare only after the size check above, since this form of std::equal takes the
      // second list's length on trust.
      EXPECT_TRUE(std::equal(d.layers().begin(), d.layers().end(), full.layers().begin()));
      EXPECT_EQ(d.fault(), DecodeFault::kTruncated);
      // The index stays in range because the frame ends with its TCP header: every cut is shorter
      // than the last boundary, which also is why TCP never appears.
      EXPECT_EQ(d.fault_layer(), full.layers()[complete]);
      EXPECT_EQ(d.FirstTcp(), nullptr);
      const bool has_ip = std::any_of(d.layers().begin(), d.layers().end(), [](LayerType t) {
        return t == LayerType::kIPv4 || t == LayerType::kIPv6;
      });
      EXPECT_EQ(d.FirstIPv4() != nullptr || d.FirstIPv6() != nullptr, has_ip);
    }
  }
}

// Random bytes, and random damage to valid frames, never read outside the frame (the
// sanitizer build checks) and never report a TCP layer without an IP layer.
TEST(FrameDecoderTest, GarbageAndDamagedFrames) {
  std::mt19937 rng(20261215);
  FrameLayout v6;
  v6.ipv6 = true;
  v6.ipv6_extensions = {{0, kHopByHop}};
  const std::vector<uint8_t> seeds[] = {BuildFrame(FrameLayout{}).bytes, BuildFrame(v6).bytes};
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> bytes;
    if (i % 2 == 0) {
      bytes.resize(rng() % 200);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
      // The size check keeps index 13 inside the buffer.
      if (bytes.size() > 13 && i % 4 == 0) {
        bytes[12] = 0x08;  // steer half of them into the IP decoders
        bytes[13] = 0x00;
      }
    } else {
      // Only odd i gets here, so i / 2 is what alternates between the seeds: 1 takes the first, 3
      // the second, 5 the first again.
      bytes = seeds[(i / 2) % 2];
      for (int k = 0; k < 3; ++k) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
      // The cut comes after the damage, as it can leave no bytes at all and the loop above divides
      // by the size. The + 1 lets a frame keep its full length.
      bytes.resize(rng() % (bytes.size() + 1));
    }
    DecodedFrame d = DecodeCopy(bytes, bytes.size());
    if (d.FirstTcp() != nullptr) {
      ASSERT_TRUE(d.FirstIPv4() != nullptr || d.FirstIPv6() != nullptr);
    }
    ASSERT_LE(d.layers().size(), DecodedFrame::kMaxLayers);
  }
}

}  // namespace
}  // namespace mw::testing
