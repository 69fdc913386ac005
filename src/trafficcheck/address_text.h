// The standard text form of IP addresses: dotted decimal for IPv4 and for IPv4-mapped
// IPv6 addresses (::ffff:a.b.c.d prints as a.b.c.d), RFC 5952 for every other IPv6
// address (lower-case groups without leading zeros; the longest run of two or more zero
// groups, the first on a tie, written as "::"; never mixed notation).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mw {

std::string FormatIPv4(const std::array<uint8_t, 4>& addr);
std::string FormatIPv6(const std::array<uint8_t, 16>& addr);

// True for ::ffff:0:0/96.
bool IsIPv4Mapped(const std::array<uint8_t, 16>& addr);
// The IPv4-mapped IPv6 form of an IPv4 address.
std::array<uint8_t, 16> MapIPv4(const std::array<uint8_t, 4>& addr);

}  // namespace mw
