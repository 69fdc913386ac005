#include "platform/net_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mw {

Result<std::vector<NetInterface>> SystemInterfaceLister::List() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return SystemError("getifaddrs", errno);

  // Any datagram socket serves for the MTU query; without one the MTU stays 0, which
  // nothing here depends on.
  int query_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  std::vector<NetInterface> out;
  // Every link appears once with an AF_PACKET entry, which carries its index and
  // hardware address; address entries of other families are skipped.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    NetInterface nif;
    nif.index = ll->sll_ifindex;
    nif.name = a->ifa_name;
    nif.up = (a->ifa_flags & IFF_UP) != 0;
    nif.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    size_t halen = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    // An all-zero address (loopback, some tunnels) counts as none.
    if (std::any_of(ll->sll_addr, ll->sll_addr + halen, [](uint8_t b) { return b != 0; })) {
      nif.hw_addr.assign(ll->sll_addr, ll->sll_addr + halen);
    }
    if (query_fd >= 0) {
      ifreq req{};
      std::strncpy(req.ifr_name, a->ifa_name, IFNAMSIZ - 1);
      if (::ioctl(query_fd, SIOCGIFMTU, &req) == 0) nif.mtu = req.ifr_mtu;
    }
    out.push_back(std::move(nif));
  }
  if (query_fd >= 0) ::close(query_fd);
  ::freeifaddrs(list);
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

}  // namespace mw
