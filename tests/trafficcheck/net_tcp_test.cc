// The socket-table search: fixture tables through the pure parser and the streaming file
// reader, the tcp-then-tcp6 order, and one lookup on this host's real tables.
#include "trafficcheck/net_tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>

#include "platform/proc_files.h"
#include "trafficcheck/address_text.h"
#include "trafficcheck/fake_net.h"

namespace mw::testing {
namespace {

// The kernel writes each address word in host byte order; these fixtures are the text a
// little-endian host writes.
static_assert(std::endian::native == std::endian::little);

constexpr const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// A table line with the given local and remote ADDRESS:PORT and UID field.
std::string Line(const std::string& local, const std::string& remote, const std::string& uid) {
  return "   1: " + local + " " + remote + " 02 00000000:00000000 01:00000064 00000000 " + uid +
         "        0 4242 2 0000000000000000 "
         "100 0 0 10 -1\n";
}

// 192.0.2.10 and 192.0.2.20 as the IPv4 table writes them.
const std::string kLocal4 = "0A0200C0";
const std::string kPeer4 = "140200C0";
// ::ffff:192.0.2.20 and 2001:db8::20 as the IPv6 table writes them.
const std::string kPeerMapped = "0000000000000000FFFF0000140200C0";
const std::string kPeer6 = "B80D0120000000000000000020000000";

SocketQuery Query4(uint16_t local_port) {
  SocketQuery q;
  q.local = MapIPv4({192, 0, 2, 10});
  q.local_port = local_port;
  q.remote = MapIPv4({192, 0, 2, 20});
  q.remote_port = 25;
  return q;
}

SocketQuery Query6(uint16_t local_port) {
  SocketQuery q;
  q.local = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  q.local_port = local_port;
  q.remote = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20};
  q.remote_port = 25;
  return q;
}

// 40512 = 0x9E40.
TEST(ParseNetTcpTest, FixtureTables) {
  struct Case {
    const char* name;
    std::string table;
    SocketQuery query;
    std::optional<int64_t> uid;  // nullopt: an error
    const char* error;           // expected error text when uid is nullopt
  } cases[] = {
      {"heading only", kHeading, Query4(40512), std::nullopt, "not found"},
      {"empty table", "", Query4(40512), std::nullopt, "not found"},
      {"the connection", kHeading + Line(kLocal4 + ":9E40", kPeer4 + ":0019", "1001"),
       Query4(40512), 1001, nullptr},
      {"no line feed at the end",
       std::string(kHeading) + "   1: " + kLocal4 + ":9E40 " + kPeer4 +
           ":0019 02 0:0 0:0 0 1001 0 4242",
       Query4(40512), 1001, nullptr},
      {"fewer than 10 fields is skipped",
       kHeading + std::string("   1: ") + kLocal4 + ":9E40 " + kPeer4 +
           ":0019 02 0:0 0:0 0 1001 0\n",
       Query4(40512), std::nullopt, "not found"},
      {"UID not a number", kHeading + Line(kLocal4 + ":9E40", kPeer4 + ":0019", "10x1"),
       Query4(40512), std::nullopt, "parsing \"10x1\": invalid syntax"},
      {"signed UID text", kHeading + Line(kLocal4 + ":9E40", kPeer4 + ":0019", "+1002"),
       Query4(40512), 1002, nullptr},
      // The same local port towards another peer, or another remote port, is not the
      // connection: the next line decides.
      {"tuple match",
       kHeading + Line(kLocal4 + ":9E40", "150200C0:0019", "1001") +
           Line(kLocal4 + ":9E40", kPeer4 + ":024B", "1002") +
           Line(kLocal4 + ":9E40", kPeer4 + ":0019", "1003"),
       Query4(40512), 1003, nullptr},
      // A listener with the peer's port number (the inbound SYN case) never matches.
      {"listener on the peer's port", kHeading + Line("00000000:9E40", "00000000:0000", "1001"),
       Query4(40512), std::nullopt, "not found"},
      {"another local address is another connection",
       kHeading + Line("0B0200C0:9E40", kPeer4 + ":0019", "1001"), Query4(40512), std::nullopt,
       "not found"},
      {"inode not a number",
       std::string(kHeading) + "   1: " + kLocal4 + ":9E40 " + kPeer4 +
           ":0019 02 0:0 0:0 0 1001 0 x42\n",
       Query4(40512), std::nullopt, "parsing \"x42\": invalid syntax"},
      {"first match decides",
       kHeading + Line(kLocal4 + ":9E40", kPeer4 + ":0019", "1004") +
           Line(kLocal4 + ":9E40", kPeer4 + ":0019", "1005"),
       Query4(40512), 1004, nullptr},
      {"port text is upper-case hex", kHeading + Line(kLocal4 + ":9e40", kPeer4 + ":0019", "1"),
       Query4(40512), std::nullopt, "not found"},
      {"IPv4-mapped peer in tcp6",
       kHeading + Line("0000000000000000FFFF00000A0200C0:9E40", kPeerMapped + ":0019", "1006"),
       Query4(40512), 1006, nullptr},
      {"IPv6 peer",
       kHeading + Line("B80D0120000000000000000010000000:9E40", kPeer6 + ":0019", "1007"),
       Query6(40512), 1007, nullptr},
      {"IPv6 peer does not match an IPv4 query",
       kHeading + Line("B80D0120000000000000000010000000:9E40", kPeer6 + ":0019", "1007"),
       Query4(40512), std::nullopt, "not found"},
      {"line longer than 64 KiB ends the table",
       kHeading + std::string(65536, 'x') + "\n" +
           Line(kLocal4 + ":9E40", kPeer4 + ":0019", "1001"),
       Query4(40512), std::nullopt, "not found"},
      {"line of 65535 bytes is read",
       kHeading + std::string(65535, 'x') + "\n" +
           Line(kLocal4 + ":9E40", kPeer4 + ":0019", "1001"),
       Query4(40512), 1001, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pure parser and the file reader, the latter with small and whole-file reads.
    std::vector<Result<SocketOwner>> results = {parseNetTCP(c.table, c.query)};
    for (size_t chunk : {size_t{7}, size_t{1} << 20}) {
      FakeProcFiles files;
      files.SetChunk(chunk);
      files.Set("/t", c.table);
      results.push_back(parseNetTCP(files, "/t", c.query));
    }
    for (const Result<SocketOwner>& r : results) {
      if (c.uid) {
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r.value().uid, *c.uid);
        EXPECT_EQ(r.value().inode, 4242u);
      } else {
        ASSERT_FALSE(r.ok()) << r.value().uid;
        EXPECT_EQ(r.error().text(), c.error);
      }
    }
  }
}

TEST(ParseNetTcpTest, DecimalConversion) {
  EXPECT_EQ(ParseDecimal("0").value(), 0);
  EXPECT_EQ(ParseDecimal("-5").value(), -5);
  EXPECT_EQ(ParseDecimal("+5").value(), 5);
  EXPECT_EQ(ParseDecimal("4294967295").value(), 4294967295);
  EXPECT_EQ(ParseDecimal("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseDecimal("9223372036854775808").error().text(),
            "parsing \"9223372036854775808\": value out of range");
  for (const char* bad : {"", "+", "-", "+-5", "5 ", " 5", "0x10", "1_000"}) {
    EXPECT_FALSE(ParseDecimal(bad).ok()) << bad;
  }
}

TEST(GetUidFromPortTest, SearchesTcpThenTcp6) {
  const std::string hit4 = kHeading + Line(kLocal4 + ":9E40", kPeer4 + ":0019", "1001");
  const std::string hit6 =
      kHeading + Line("0000000000000000FFFF00000A0200C0:9E40", kPeerMapped + ":0019", "1002");
  const std::string bad_uid = kHeading + Line(kLocal4 + ":9E40", kPeer4 + ":0019", "x");
  struct Case {
    const char* name;
    std::optional<std::string> tcp, tcp6;
    std::optional<int64_t> uid;
  } cases[] = {
      {"tcp decides first", hit4, hit6, 1001},
      {"tcp6 when tcp has no line", std::string(kHeading), hit6, 1002},
      {"tcp6 when tcp cannot be opened", std::nullopt, hit6, 1002},
      {"tcp6 when the tcp UID is no number", bad_uid, hit6, 1002},
      {"neither", std::string(kHeading), std::string(kHeading), std::nullopt},
      {"neither opens", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcFiles files;
    if (c.tcp) files.Set("/proc/net/tcp", *c.tcp);
    if (c.tcp6) files.Set("/proc/net/tcp6", *c.tcp6);
    Result<SocketOwner> r = getUIDFromPort(files, Query4(40512));
    if (c.uid) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r.value().uid, *c.uid);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "port not found in tcp or tcp6");
    }
  }
  FakeProcFiles none;
  EXPECT_EQ(parseNetTCP(none, "/proc/net/tcp", Query4(1)).error().text(),
            "open /proc/net/tcp: no such file or directory");
}

// A connection this test opens over loopback is found in the real tables and by socket
// diagnostics with this process's UID, over IPv4 and (when the host has it) IPv6.
TEST(GetUidFromPortTest, FindsOwnConnectionInRealTables) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (bind(listener, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      close(listener);
      if (family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
      FAIL() << "bind";
    }
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    int client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&ss), len), 0);
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &local_len), 0);

    SocketQuery q;
    if (family == AF_INET) {
      q.local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
      q.remote_port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      q.remote = MapIPv4({127, 0, 0, 1});
      q.local = q.remote;
    } else {
      q.local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
      q.remote_port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
      std::copy_n(in6addr_loopback.s6_addr, 16, q.remote.begin());
      q.local = q.remote;
    }
    // The tables and the socket diagnostics agree on the owner and the inode, which is
    // the inode of the client's descriptor.
    SystemProcFiles files;
    Result<SocketOwner> owner = getUIDFromPort(files, q);
    NetlinkSocketDiag diag;
    Result<std::optional<SocketOwner>> asked = diag.Find(q);
    struct stat st {};
    ASSERT_EQ(fstat(client, &st), 0);
    // The listener's side of the connection (ports swapped) is another socket.
    SocketQuery reverse = q;
    std::swap(reverse.local_port, reverse.remote_port);
    Result<std::optional<SocketOwner>> accepted_side = diag.Find(reverse);
    // A connection nobody made.
    SocketQuery nobody = q;
    nobody.remote_port = static_cast<uint16_t>(q.remote_port ^ 1);
    Result<std::optional<SocketOwner>> missing = diag.Find(nobody);
    // The kernel's lookup falls back to the listener on the local port; that is not the
    // connection asked for.
    SocketQuery to_listener = reverse;
    to_listener.remote_port = 1;
    Result<std::optional<SocketOwner>> listener_only = diag.Find(to_listener);
    close(client);
    close(listener);
    ASSERT_TRUE(owner.ok()) << owner.error().text();
    EXPECT_EQ(owner.value().uid, static_cast<int64_t>(getuid()));
    EXPECT_EQ(owner.value().inode, st.st_ino);
    ASSERT_TRUE(asked.ok()) << asked.error().text();
    ASSERT_TRUE(asked.value().has_value());
    EXPECT_EQ(*asked.value(), owner.value());
    ASSERT_TRUE(accepted_side.ok());
    ASSERT_TRUE(accepted_side.value().has_value());  // not yet accepted, but established
    EXPECT_NE(accepted_side.value()->inode, st.st_ino);
    ASSERT_TRUE(missing.ok()) << missing.error().text();
    EXPECT_FALSE(missing.value().has_value());
    ASSERT_TRUE(listener_only.ok()) << listener_only.error().text();
    EXPECT_FALSE(listener_only.value().has_value());
  }
}

}  // namespace
}  // namespace mw::testing
