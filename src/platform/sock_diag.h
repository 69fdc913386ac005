// Socket-diagnostics seam: the owner of one TCP connection, asked of the kernel by its
// exact four-tuple over NETLINK_SOCK_DIAG (inet_diag). The kernel answers from its
// connection hash, so the cost of a lookup does not grow with the number of sockets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/result.h"
#include "common/thread_annotations.h"

namespace mw {

// One TCP connection as seen from this host. Addresses in IPv6 form; an IPv4 connection
// has both addresses IPv4-mapped (::ffff:a.b.c.d).
struct TcpConnection {
  std::array<uint8_t, 16> local{};
  std::array<uint8_t, 16> remote{};
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  bool ipv4() const;
};

struct SocketOwner {
  int64_t uid = -1;
  uint64_t inode = 0;  // 0 when the socket no longer belongs to a file (orphaned)
  bool operator==(const SocketOwner&) const = default;
};

class SocketDiag {
 public:
  virtual ~SocketDiag() = default;
  // The owner of the socket of exactly this connection; nullopt when the kernel has no
  // such socket (never opened, or closed and gone). An error when the kernel refuses
  // the question (netlink not allowed, the TCP diagnostics module missing...): the
  // caller then has to find the owner some other way. Safe to call from several threads.
  virtual Result<std::optional<SocketOwner>> Find(const TcpConnection& conn) = 0;
};

// NETLINK_SOCK_DIAG. One netlink socket, opened on first use and kept; lookups take
// turns on it (each is one request and one answer of well under a microsecond of kernel
// work, so the turn-taking costs nothing that matters).
class NetlinkSocketDiag final : public SocketDiag {
 public:
  NetlinkSocketDiag() = default;
  ~NetlinkSocketDiag() override;
  NetlinkSocketDiag(const NetlinkSocketDiag&) = delete;
  NetlinkSocketDiag& operator=(const NetlinkSocketDiag&) = delete;

  Result<std::optional<SocketOwner>> Find(const TcpConnection& conn) override;

 private:
  Mutex mu_;
  int fd_ MW_GUARDED_BY(mu_) = -1;
  uint32_t seq_ MW_GUARDED_BY(mu_) = 0;
};

}  // namespace mw
