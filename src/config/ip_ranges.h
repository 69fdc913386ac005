// Client addresses and address ranges of whitelist_ips. Both families are held as 16
// bytes, IPv4 in its IPv4-mapped form (::ffff:a.b.c.d, RFC 4291 2.5.5.2), so an IPv4
// range also covers a client logged in mapped form, and one comparison serves both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"

namespace mw {

using IPBytes = std::array<uint8_t, 16>;

// A textual IPv4 address (dotted decimal, four parts, no leading zeros) or IPv6 address
// (inet_pton's forms, mixed notation included), nothing around it: no brackets, port,
// zone or space. Allocates nothing.
std::optional<IPBytes> ParseIPAddress(std::string_view text);

// A network: the addresses whose first `prefix` bits (of the 128) equal those of `base`.
// The bits of `base` after the prefix are zero.
struct IPRange {
  IPBytes base{};
  int prefix = 128;
  bool operator==(const IPRange&) const = default;
};

// "ADDRESS/LENGTH": an IPv4 address with a length of 0-32, or an IPv6 address with a
// length of 0-128, the length in decimal without sign or leading zeros. An address with
// bits set after the prefix is refused (the error names the range it would be), since
// "192.0.2.1/24" may as well be a typo for one host as for the network.
Result<IPRange> ParseIPRange(std::string_view text);

// The range's text as it would be written for its family ("192.0.2.0/24", "2001:db8::/32").
std::string IPRangeText(const IPRange& range);

// Addresses and ranges, matched in at most one hashed lookup per distinct prefix length
// in the set (single addresses are /128), whatever their number.
class IPRangeSet {
 public:
  void Add(const IPRange& range);
  bool Contains(const IPBytes& address) const;
  // The same for a client address as Exim logs it; false for a text that is no address.
  bool ContainsText(std::string_view address) const;
  bool empty() const { return groups_.empty(); }
  bool operator==(const IPRangeSet&) const = default;

 private:
  struct BytesHash {
    size_t operator()(const IPBytes& b) const;
  };
  struct Group {
    int prefix = 0;
    std::unordered_set<IPBytes, BytesHash> bases;
    bool operator==(const Group&) const = default;
  };
  std::vector<Group> groups_;  // longest prefix first
};

}  // namespace mw
