// The kernel-side half of the SYN test: a classic BPF program for the capture sockets
// that passes only frames the decoder could take for a TCP SYN to a watched port, so
// bulk traffic never leaves the kernel.
//
// It walks the headers as the decoder does: up to 8 VLAN tags (802.1Q, 802.1ad and the
// pre-standard 0x9100), IPv4 with options (a later fragment carries no TCP header), IPv6
// with up to 8 hop-by-hop, routing, fragment, destination-options and AH headers, then
// the TCP destination port and the SYN flag. It never rejects a frame the decoder would
// take for such a SYN; it may pass a few that the decoder then rejects (malformed
// headers, loopback addresses), since user space judges every frame that reaches it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/packet_socket.h"

namespace mw {

// Above this many ports the program stops testing the port (every TCP SYN passes, the
// user-space test picks the watched ports): the program must stay within the kernel's
// limit of 4096 instructions.
inline constexpr size_t kMaxFilteredPorts = 1000;

// `ports` must not be empty. Passing frames are cut to kCaptureSnapLength bytes.
std::vector<BpfInstruction> BuildSynFilter(std::span<const uint16_t> ports);

}  // namespace mw
