#include "platform/packet_socket.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mw {

namespace {

// Frames reach the reader through a TPACKET_V3 receive ring: the kernel fills blocks of
// frames in shared memory and hands a block over when it is full, or at the latest about
// kRetireMs after it got frames; the reader wakes once per block instead of making one
// system call and taking one wake-up per frame. The ring is the socket's whole queue:
// kBlockCount * kBlockSize bytes (1 MiB, about 640 frames of 1514 bytes) per interface;
// when the reader falls that far behind, the kernel drops frames as it would on a full
// socket buffer (whose default size holds fewer).
constexpr unsigned kBlockSize = 1u << 18;
constexpr unsigned kBlockCount = 4;
constexpr unsigned kFrameSize = 2048;  // the ring's frame slot; V3 packs frames tighter
constexpr unsigned kRetireMs = 10;

class RingPacketSocket final : public PacketSocket {
 public:
  RingPacketSocket(int fd, uint8_t* ring) : fd_(fd), ring_(ring) {}
  ~RingPacketSocket() override {
    ::munmap(ring_, static_cast<size_t>(kBlockSize) * kBlockCount);
    ::close(fd_);
  }

  Result<size_t> Read(std::span<uint8_t> buffer) override {
    while (remaining_ == 0) {
      if (block_ != nullptr) {
        // Hand the finished block back to the kernel and move to the next one.
        __atomic_store_n(&block_->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        block_ = nullptr;
        index_ = (index_ + 1) % kBlockCount;
      }
      auto* next =
          reinterpret_cast<tpacket_block_desc*>(ring_ + static_cast<size_t>(index_) * kBlockSize);
      if ((__atomic_load_n(&next->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
        pollfd p{fd_, POLLIN | POLLERR, 0};
        int rc = ::poll(&p, 1, -1);
        if (rc < 0) return SystemError("poll", errno);
        if ((p.revents & POLLERR) != 0) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) return SystemError("recvfrom", err);
        }
        continue;
      }
      block_ = next;
      remaining_ = block_->hdr.bh1.num_pkts;
      frame_ = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(block_) +
                                               block_->hdr.bh1.offset_to_first_pkt);
    }
    const tpacket3_hdr* h = frame_;
    const size_t n = std::min<size_t>(h->tp_snaplen, buffer.size());
    std::memcpy(buffer.data(), reinterpret_cast<const uint8_t*>(h) + h->tp_mac, n);
    --remaining_;
    frame_ = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(frame_) +
                                             frame_->tp_next_offset);
    return n;
  }

 private:
  int fd_;
  uint8_t* ring_;
  tpacket_block_desc* block_ = nullptr;  // the block being read, owned by us until released
  unsigned index_ = 0;
  uint32_t remaining_ = 0;
  tpacket3_hdr* frame_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<PacketSocket>> SystemPacketSockets::Open(const NetInterface& nif) {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket", errno);
  auto fail = [fd](const char* call) {
    int err = errno;
    ::close(fd);
    return SystemError(call, err);
  };
  // A socket made with protocol 0 receives nothing until it is bound with one, so the ring
  // is in place before the first frame arrives and nothing lands in the plain receive
  // queue, which nobody would read (and which would keep poll() returning at once).
  // Accept every frame, cut to kCaptureSnapLength bytes: the kernel then copies no more
  // of a large (GSO) frame into the ring than the reader's buffer holds. It selects no
  // frames; every frame of every protocol still arrives.
  sock_filter accept_cut[] = {{BPF_RET | BPF_K, 0, 0, kCaptureSnapLength}};
  sock_fprog program{1, accept_cut};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    return fail("setsockopt");
  }
  int version = TPACKET_V3;
  if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) {
    return fail("setsockopt");
  }
  tpacket_req3 req{};
  req.tp_block_size = kBlockSize;
  req.tp_block_nr = kBlockCount;
  req.tp_frame_size = kFrameSize;
  req.tp_frame_nr = kBlockSize / kFrameSize * kBlockCount;
  req.tp_retire_blk_tov = kRetireMs;
  if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) {
    return fail("setsockopt");
  }
  void* ring = ::mmap(nullptr, static_cast<size_t>(kBlockSize) * kBlockCount,
                      PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (ring == MAP_FAILED) return fail("mmap");
  const size_t ring_size = static_cast<size_t>(kBlockSize) * kBlockCount;
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = nif.index;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::munmap(ring, ring_size);
    ::close(fd);
    return SystemError("bind", err);
  }
  return std::unique_ptr<PacketSocket>(
      std::make_unique<RingPacketSocket>(fd, static_cast<uint8_t*>(ring)));
}

}  // namespace mw
