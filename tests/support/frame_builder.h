// Builds Ethernet frames for decoder, inspection, fuzzing and benchmark inputs.
// Checksums are left zero: nothing here reads them.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace mw::testing {

struct FrameLayout {
  std::vector<uint16_t> vlan_tpids;  // outermost first, e.g. {0x88A8, 0x8100}
  bool ipv6 = false;
  std::array<uint8_t, 4> src4{192, 0, 2, 10};
  std::array<uint8_t, 4> dst4{192, 0, 2, 20};
  std::array<uint8_t, 16> src6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  std::array<uint8_t, 16> dst6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20};
  std::vector<uint8_t> ipv4_options;  // a multiple of 4 bytes
  uint16_t ipv4_fragment = 0;         // flags (MF = 0x2000) and offset in 8-byte units
  // IPv6 extension headers in order: (type, body after the next-header byte). The body
  // must make the header a multiple of 8 bytes (4 for AH).
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> ipv6_extensions;
  uint8_t protocol = 6;
  uint16_t src_port = 40512;
  uint16_t dst_port = 25;
  uint8_t tcp_flags = 0x02;      // SYN
  size_t tcp_option_bytes = 20;  // a SYN's usual options (zero-filled here)
  size_t payload = 0;
  size_t pad_to = 0;  // Ethernet padding up to this frame size
};

struct BuiltFrame {
  std::vector<uint8_t> bytes;
  std::vector<size_t> boundaries;  // offset where each header ends
};

inline void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline BuiltFrame BuildFrame(const FrameLayout& s) {
  BuiltFrame f;
  std::vector<uint8_t>& b = f.bytes;
  const uint8_t macs[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  b.insert(b.end(), macs, macs + 12);
  if (!s.vlan_tpids.empty()) {
    Put16(b, s.vlan_tpids[0]);
    f.boundaries.push_back(b.size());
    for (size_t i = 0; i < s.vlan_tpids.size(); ++i) {
      Put16(b, static_cast<uint16_t>(100 + i));  // TCI
      Put16(b, i + 1 < s.vlan_tpids.size() ? s.vlan_tpids[i + 1] : (s.ipv6 ? 0x86DD : 0x0800));
      f.boundaries.push_back(b.size());
    }
  } else {
    Put16(b, s.ipv6 ? 0x86DD : 0x0800);
    f.boundaries.push_back(b.size());
  }

  const size_t tcp_len = s.protocol == 6 ? 20 + s.tcp_option_bytes : 8;
  std::vector<uint8_t> l4;
  if (s.protocol == 6) {
    Put16(l4, s.src_port);
    Put16(l4, s.dst_port);
    for (int i = 0; i < 8; ++i) l4.push_back(static_cast<uint8_t>(i + 1));  // seq, ack
    l4.push_back(static_cast<uint8_t>((tcp_len / 4) << 4));
    l4.push_back(s.tcp_flags);
    Put16(l4, 64240);
    for (int i = 0; i < 4; ++i) l4.push_back(0);  // checksum, urgent
    l4.resize(tcp_len, 1);
  } else {
    Put16(l4, s.src_port);
    Put16(l4, s.dst_port);
    Put16(l4, static_cast<uint16_t>(8 + s.payload));
    Put16(l4, 0);
  }
  const size_t l4_total = l4.size() + s.payload;

  if (!s.ipv6) {
    const size_t ihl = 20 + s.ipv4_options.size();
    b.push_back(static_cast<uint8_t>(0x40 | (ihl / 4)));
    b.push_back(0);
    Put16(b, static_cast<uint16_t>(ihl + l4_total));
    Put16(b, 0x1234);
    Put16(b, s.ipv4_fragment);
    b.push_back(64);
    b.push_back(s.protocol);
    Put16(b, 0);
    b.insert(b.end(), s.src4.begin(), s.src4.end());
    b.insert(b.end(), s.dst4.begin(), s.dst4.end());
    b.insert(b.end(), s.ipv4_options.begin(), s.ipv4_options.end());
    f.boundaries.push_back(b.size());
  } else {
    size_t ext_len = 0;
    for (const auto& e : s.ipv6_extensions) ext_len += 1 + e.second.size();
    b.insert(b.end(), {0x60, 0, 0, 0});
    Put16(b, static_cast<uint16_t>(ext_len + l4_total));
    b.push_back(s.ipv6_extensions.empty() ? s.protocol : s.ipv6_extensions[0].first);
    b.push_back(64);
    b.insert(b.end(), s.src6.begin(), s.src6.end());
    b.insert(b.end(), s.dst6.begin(), s.dst6.end());
    f.boundaries.push_back(b.size());
    for (size_t i = 0; i < s.ipv6_extensions.size(); ++i) {
      b.push_back(i + 1 < s.ipv6_extensions.size() ? s.ipv6_extensions[i + 1].first : s.protocol);
      b.insert(b.end(), s.ipv6_extensions[i].second.begin(), s.ipv6_extensions[i].second.end());
      f.boundaries.push_back(b.size());
    }
  }
  b.insert(b.end(), l4.begin(), l4.end());
  f.boundaries.push_back(b.size());
  b.resize(b.size() + s.payload, 0xAB);
  if (b.size() < s.pad_to) b.resize(s.pad_to, 0);
  return f;
}

}  // namespace mw::testing
