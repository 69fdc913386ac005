// The platform pieces the packet monitor uses, bundled so main can wire them at once.
#pragma once

#include "platform/net_interfaces.h"
#include "platform/packet_socket.h"
#include "platform/proc_files.h"
#include "platform/processes.h"
#include "platform/sock_diag.h"
#include "platform/user_db.h"

namespace mw {

struct NetPlatform {
  InterfaceLister& interfaces;
  PacketSockets& sockets;
  ProcFiles& proc;
  UserDatabase& users;
  SocketDiag& diag;
  ProcessTable& processes;
};

// The real system: getifaddrs, AF_PACKET sockets, /proc, getpwuid_r, NETLINK_SOCK_DIAG.
class SystemNetPlatform {
 public:
  NetPlatform get() { return NetPlatform{interfaces_, sockets_, proc_, users_, diag_, processes_}; }
  operator NetPlatform() { return get(); }  // NOLINT: implicit by design

 private:
  SystemInterfaceLister interfaces_;
  SystemPacketSockets sockets_;
  SystemProcFiles proc_;
  SystemUserDatabase users_;
  NetlinkSocketDiag diag_;
  SystemProcessTable processes_;
};

}  // namespace mw
