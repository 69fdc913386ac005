#include "config/ip_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mw {
namespace {

TEST(IPRangeTest, ParsesAndWritesRanges) {
  const struct {
    std::string text;
    std::string written;  // IPRangeText of the result
  } cases[] = {
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"198.51.100.7/32", "198.51.100.7/32"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:DB8:0:0::/64", "2001:db8::/64"},
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      // A mapped range is the IPv4 range it covers.
      {"::ffff:192.0.2.0/120", "192.0.2.0/24"},
      {"::ffff:0:0/96", "0.0.0.0/0"},
      {"::/95", "::/95"},
  };
  for (const auto& c : cases) {
    Result<IPRange> r = ParseIPRange(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(IPRangeText(r.value()), c.written) << c.text;
  }
}

TEST(IPRangeTest, RefusesMalformedRanges) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"192.0.2.0/33", "the prefix length \"33\" is not a number from 0 to 32"},
      {"2001:db8::/129", "the prefix length \"129\" is not a number from 0 to 128"},
      {"192.0.2.0/", "the prefix length \"\" is not a number from 0 to 32"},
      {"192.0.2.0/024", "the prefix length \"024\" is not a number from 0 to 32"},
      {"192.0.2.0/+24", "the prefix length \"+24\" is not a number from 0 to 32"},
      {"192.0.2.0/-1", "the prefix length \"-1\" is not a number from 0 to 32"},
      {"192.0.2.0/24 ", "the prefix length \"24 \" is not a number from 0 to 32"},
      {"192.0.2.0/24/8", "the prefix length \"24/8\" is not a number from 0 to 32"},
      {"192.0.2.0/4294967320", "the prefix length \"4294967320\" is not a number from 0 to 32"},
      {"192.0.2.1/24", "bits are set after the prefix (the network is 192.0.2.0/24)"},
      {"10.1.2.3/8", "bits are set after the prefix (the network is 10.0.0.0/8)"},
      {"2001:db8::1/64", "bits are set after the prefix (the network is 2001:db8::/64)"},
      {"192.0.2.1/0", "bits are set after the prefix (the network is 0.0.0.0/0)"},
      {"/24", "\"\" is no IPv4 or IPv6 address"},
      {"192.0.2/24", "\"192.0.2\" is no IPv4 or IPv6 address"},
      {"192.0.02.0/24", "\"192.0.02.0\" is no IPv4 or IPv6 address"},
      {"192.0.2.256/32", "\"192.0.2.256\" is no IPv4 or IPv6 address"},
      {" 192.0.2.0/24", "\" 192.0.2.0\" is no IPv4 or IPv6 address"},
      {"[2001:db8::]/32", "\"[2001:db8::]\" is no IPv4 or IPv6 address"},
      {"fe80::%eth0/64", "\"fe80::%eth0\" is no IPv4 or IPv6 address"},
      {"example.com/24", "\"example.com\" is no IPv4 or IPv6 address"},
  };
  for (const auto& c : cases) {
    Result<IPRange> r = ParseIPRange(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(IPRangeSetTest, MatchesAddressesOfBothFamilies) {
  IPRangeSet set;
  for (const char* range :
       {"192.0.2.0/24", "198.51.100.7/32", "2001:db8:1::/48", "2001:db8:ff::5/128"}) {
    set.Add(ParseIPRange(range).value());
  }
  const struct {
    std::string address;
    bool in;
  } cases[] = {
      {"192.0.2.0", true},
      {"192.0.2.255", true},
      {"192.0.1.255", false},
      {"192.0.3.0", false},
      {"198.51.100.7", true},
      {"198.51.100.6", false},
      {"198.51.100.8", false},
      // Mapped clients match IPv4 ranges, in either spelling.
      {"::ffff:192.0.2.9", true},
      {"::FFFF:c000:0209", true},
      {"::ffff:198.51.100.8", false},
      // IPv4-compatible (deprecated) and NAT64 forms are other addresses.
      {"::192.0.2.9", false},
      {"64:ff9b::192.0.2.9", false},
      {"2001:db8:1::", true},
      {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8:2::", false},
      {"2001:DB8:FF:0:0:0:0:5", true},
      {"2001:db8:ff::6", false},
      // Only addresses as Exim logs them: no port, brackets, zone or space.
      {"192.0.2.9.", false},
      {"[192.0.2.9]", false},
      {"192.0.2.9:25", false},
      {" 192.0.2.9", false},
      {"2001:db8:1::1%eth0", false},
      {"192.0.2.09", false},
      {std::string("192.0.2.9\0", 10), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.ContainsText(c.address), c.in) << c.address;
}

TEST(IPRangeSetTest, WholeSpacesAndEmptySet) {
  const struct {
    const char* range;
    std::vector<std::pair<std::string, bool>> addresses;
  } cases[] = {
      // Every IPv4 address, mapped ones too, and no IPv6 one.
      {"0.0.0.0/0",
       {{"0.0.0.0", true},
        {"255.255.255.255", true},
        {"::ffff:10.0.0.1", true},
        {"::", false},
        {"2001:db8::1", false},
        {"::fffe:ffff:ffff", false}}},
      // Every address of both families.
      {"::/0", {{"0.0.0.0", true}, {"203.0.113.1", true}, {"::", true}, {"ffff::1", true}}},
  };
  for (const auto& c : cases) {
    IPRangeSet set;
    set.Add(ParseIPRange(c.range).value());
    for (const auto& [address, in] : c.addresses) {
      EXPECT_EQ(set.ContainsText(address), in) << c.range << " " << address;
    }
  }
  EXPECT_FALSE(IPRangeSet().ContainsText("192.0.2.1"));
  EXPECT_TRUE(IPRangeSet().empty());
}

}  // namespace
}  // namespace mw
