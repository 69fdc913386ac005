#include "trafficcheck/address_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

namespace mw::testing {
namespace {

std::array<uint8_t, 16> V6(const char* text) {
  std::array<uint8_t, 16> a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

TEST(AddressTextTest, StandardForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::ffff:127.0.0.1", "127.0.0.1"},  // IPv4-mapped prints dotted
      {"::ffff:192.0.2.10", "192.0.2.10"},
      {"::1", "::1"},
      {"::", "::"},
      {"::2:3", "::2:3"},  // no mixed notation for other ::/96 addresses
      {"::0.0.0.1", "::1"},
      {"::ffff:0:1", "0.0.0.1"},         // ::ffff:0.0.0.1
      {"::ffff:1:0:1", "::ffff:1:0:1"},  // not mapped: the mapped prefix is ::ffff:0:0/96
      {"2001:DB8::10", "2001:db8::10"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays "0"
      {"2001:db8:0aB0::", "2001:db8:ab0::"},
      {"fe80::1:0:0", "fe80::1:0:0"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatIPv6(V6(c.in)), c.out) << c.in;
  EXPECT_EQ(FormatIPv4({192, 0, 2, 1}), "192.0.2.1");
  EXPECT_EQ(FormatIPv4({0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(FormatIPv4({255, 255, 255, 255}), "255.255.255.255");
}

// Outside ::/96 and ::ffff:0:0/96 glibc's inet_ntop already writes RFC 5952 text.
TEST(AddressTextTest, AgreesWithInetNtopOutsideTheMixedRanges) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::array<uint8_t, 16> a{};
    for (size_t g = 0; g < 8; ++g) {
      if (rng() % 2 == 0) continue;  // many zero groups, so runs and ties are common
      uint16_t v = static_cast<uint16_t>(rng() % 3 == 0 ? rng() % 16 : rng());
      a[2 * g] = static_cast<uint8_t>(v >> 8);
      a[2 * g + 1] = static_cast<uint8_t>(v);
    }
    bool first96_zero = std::all_of(a.begin(), a.begin() + 12, [](uint8_t b) { return b == 0; });
    if (first96_zero || IsIPv4Mapped(a)) continue;
    char buf[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, a.data(), buf, sizeof buf), nullptr);
    ASSERT_EQ(FormatIPv6(a), buf);
  }
}

}  // namespace
}  // namespace mw::testing
