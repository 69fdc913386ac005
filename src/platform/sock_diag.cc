#include "platform/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mw {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Address bytes as inet_diag_sockid carries them: four 32-bit words in network order,
// IPv4 in the first word.
void PutAddress(const std::array<uint8_t, 16>& addr, bool ipv4, __be32 (&out)[4]) {
  std::memset(out, 0, sizeof out);
  if (ipv4) {
    std::memcpy(out, addr.data() + 12, 4);
  } else {
    std::memcpy(out, addr.data(), 16);
  }
}

// The answer describes the socket in its own family: an IPv6 socket connected to an
// IPv4 peer gives IPv4-mapped addresses, which is the form `addr` is in already.
bool SameAddress(const std::array<uint8_t, 16>& addr, uint8_t family, const __be32 (&in)[4]) {
  if (family == AF_INET) return std::memcmp(in, addr.data() + 12, 4) == 0;
  return std::memcmp(in, addr.data(), 16) == 0;
}

constexpr size_t Align(size_t n) { return (n + 3) & ~size_t{3}; }
constexpr size_t kHeaderLength = Align(sizeof(nlmsghdr));

constexpr int kTcpTimeWait = 6;     // TCP_TIME_WAIT
constexpr int kTcpNewSynRecv = 12;  // TCP_NEW_SYN_RECV

}  // namespace

bool TcpConnection::ipv4() const {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), local.begin()) &&
         std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), remote.begin());
}

NetlinkSocketDiag::~NetlinkSocketDiag() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<SocketOwner>> NetlinkSocketDiag::Find(const TcpConnection& conn) {
  MutexLock lock(mu_);
  if (fd_ < 0) {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return SystemError("socket", errno);
    // The kernel answers while handling the request, so the answer is queued when send()
    // returns; the time-out only guards against a kernel that never answers.
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // An IPv4 connection is asked for as AF_INET: the kernel's IPv4 lookup also finds an
  // IPv6 socket connected to an IPv4-mapped address, since both sit in the same table.
  const bool ipv4 = conn.ipv4();
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // no NLM_F_DUMP: one exact lookup
  msg.nlh.nlmsg_seq = ++seq_;
  msg.req.sdiag_family = ipv4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(conn.local_port);
  msg.req.id.idiag_dport = htons(conn.remote_port);
  PutAddress(conn.local, ipv4, msg.req.id.idiag_src);
  PutAddress(conn.remote, ipv4, msg.req.id.idiag_dst);
  msg.req.id.idiag_if = 0;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return SystemError("sendto", errno);

  alignas(nlmsghdr) uint8_t buf[8192];
  while (true) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Whatever state the socket is in now, the next lookup starts on a fresh one.
      ::close(fd_);
      fd_ = -1;
      return SystemError("recvfrom", err);
    }
    // Walks the messages by hand: the NLMSG_* macros cast in C style.
    const size_t len = static_cast<size_t>(n);
    for (size_t off = 0; off + sizeof(nlmsghdr) <= len;) {
      nlmsghdr h;
      std::memcpy(&h, buf + off, sizeof h);
      if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > len - off) break;
      const uint8_t* body = buf + off + kHeaderLength;
      const size_t body_len = h.nlmsg_len - std::min<size_t>(h.nlmsg_len, kHeaderLength);
      off += Align(h.nlmsg_len);
      if (h.nlmsg_seq != seq_) continue;  // the answer to an earlier, abandoned request
      if (h.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr e;
        if (body_len < sizeof e) return Error("sock_diag: short error");
        std::memcpy(&e, body, sizeof e);
        if (e.error == -ENOENT) return std::optional<SocketOwner>();
        return SystemError("sock_diag", -e.error);
      }
      if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || body_len < sizeof(inet_diag_msg)) continue;
      inet_diag_msg msg_body;
      std::memcpy(&msg_body, body, sizeof msg_body);
      const inet_diag_msg* m = &msg_body;
      // The kernel's lookup falls back to a listening socket on the local port when no
      // connection matches; only the connection itself counts. Time-wait and
      // half-open request sockets have no owner.
      if (ntohs(m->id.idiag_sport) != conn.local_port ||
          ntohs(m->id.idiag_dport) != conn.remote_port ||
          !SameAddress(conn.remote, m->idiag_family, m->id.idiag_dst) ||
          !SameAddress(conn.local, m->idiag_family, m->id.idiag_src) ||
          m->idiag_state == kTcpTimeWait || m->idiag_state == kTcpNewSynRecv) {
        return std::optional<SocketOwner>();
      }
      return std::optional<SocketOwner>(SocketOwner{m->idiag_uid, m->idiag_inode});
    }
  }
}

}  // namespace mw
