/*
 * Turns IP addresses, held as bytes in network order, into text, and IPv4 addresses into their
 * mapped IPv6 form. FormatIPv6 hands mapped addresses to FormatIPv4, so an IPv4 address prints the
 * same before and after MapIPv4.
 */
#include "trafficcheck/address_text.h"

#include <fmt/format.h>

namespace mw {

std::string FormatIPv4(const std::array<uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

bool IsIPv4Mapped(const std::array<uint8_t, 16>& a) {
  for (size_t i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

std::array<uint8_t, 16> MapIPv4(const std::array<uint8_t, 4>& addr) {
  std::array<uint8_t, 16> out{};
  out[10] = 0xFF;
  out[11] = 0xFF;
  for (size_t i = 0; i < 4; ++i) out[12 + i] = addr[i];
  return out;
}

std::string FormatIPv6(const std::array<uint8_t, 16>& a) {
  if (IsIPv4Mapped(a)) return FormatIPv4({a[12], a[13], a[14], a[15]});
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);

  // The longest run of zero groups, the first on a tie; a single zero group stays "0".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }

  std::string out;
  // The longest form: eight groups of four digits and seven colons.
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // For 2001:db8:0:0:0:0:0:1 the run starts at group 2 and is 5 long: i moves to 6 here and to
      // 7 in the loop, and the last group gets no colon of its own, giving 2001:db8::1.
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

}  // namespace mw
