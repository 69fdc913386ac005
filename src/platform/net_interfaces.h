// Network interface enumeration seam.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace mw {

// One network interface as the kernel describes it.
struct NetInterface {
  int index = 0;  // kernel interface index
  int mtu = 0;
  std::string name;              // "eth0"
  std::vector<uint8_t> hw_addr;  // link-layer address; empty when the link has none
  bool up = false;               // IFF_UP: administratively up (not the carrier state)
  bool loopback = false;         // IFF_LOOPBACK
};

class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  // Every interface of the network namespace, in the kernel's (index) order.
  virtual Result<std::vector<NetInterface>> List() = 0;
};

// Reads the interfaces through getifaddrs (the link entries) and SIOCGIFMTU.
class SystemInterfaceLister final : public InterfaceLister {
 public:
  Result<std::vector<NetInterface>> List() override;
};

}  // namespace mw
