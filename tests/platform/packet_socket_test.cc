// The real packet socket on the loopback interface: frames arrive whole up to the
// buffer and cut to it beyond. Needs CAP_NET_RAW; skips without it.
#include "platform/packet_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace mw::testing {
namespace {

TEST(SystemPacketSocketTest, LoopbackFramesArriveCutToTheBuffer) {
  NetInterface lo;
  lo.index = static_cast<int>(if_nametoindex("lo"));
  lo.name = "lo";
  ASSERT_GT(lo.index, 0);
  SystemPacketSockets sockets;
  const BpfInstruction accept_all[] = {{BPF_RET | BPF_K, 0, 0, 0xFFFF}};
  Result<std::unique_ptr<PacketSocket>> opened = sockets.Open(lo, accept_all);
  if (!opened.ok()) GTEST_SKIP() << opened.error().text();

  // UDP datagrams to a closed loopback port, marked by their source port, repeated until
  // both sizes have been seen (so a lost frame cannot hang the test).
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(tx, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  socklen_t len = sizeof src;
  ASSERT_EQ(getsockname(tx, reinterpret_cast<sockaddr*>(&src), &len), 0);
  sockaddr_in dst = src;
  dst.sin_port = htons(9);  // discard; nothing listens
  std::atomic<bool> done{false};
  std::thread sender([&] {
    std::vector<char> small(100, 's'), large(3000, 'l');
    for (int i = 0; i < 500 && !done; ++i) {
      sendto(tx, small.data(), small.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
      sendto(tx, large.data(), large.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
    // One more frame, so a reader still waiting wakes up and sees `done`.
    sendto(tx, small.data(), small.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  });

  // Loopback frames carry an all-zero Ethernet header: IPv4 starts at 14, UDP at 34.
  bool saw_small = false, saw_large = false;
  std::vector<uint8_t> buffer(kCaptureSnapLength);
  while (!(saw_small && saw_large) && !done) {
    Result<size_t> n = opened.value()->Read(buffer);
    ASSERT_TRUE(n.ok()) << n.error().text();
    if (n.value() < 42 || buffer[12] != 0x08 || buffer[13] != 0x00 || buffer[23] != 17) continue;
    if (memcmp(&buffer[34], &src.sin_port, 2) != 0) continue;
    if (n.value() == 14 + 20 + 8 + 100) saw_small = true;
    if (n.value() == kCaptureSnapLength && buffer[42] == 'l') saw_large = true;
  }
  done = true;
  sender.join();
  close(tx);
  EXPECT_TRUE(saw_small);
  EXPECT_TRUE(saw_large);
}

}  // namespace
}  // namespace mw::testing
