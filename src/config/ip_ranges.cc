/*
 * Turns address and range texts into 16-byte values and tests membership by masking and hashing.
 * ParseIPRange builds on ParseIPAddress and shifts IPv4 lengths by 96, and IPRangeText undoes that
 * shift. IPRangeSet keeps one hash set of masked bases per prefix length, and a lookup masks the
 * address once for each group until one matches.
 */
#include "config/ip_ranges.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace mw {

namespace {

constexpr int kMappedPrefix = 96;  // ::ffff:0:0/96 holds the IPv4 addresses
// The longest text inet_pton reads: eight groups, or six and a dotted IPv4 address.
constexpr size_t kMaxAddressText = 45;

bool IsIPv4Text(std::string_view text) { return text.find(':') == std::string_view::npos; }

IPBytes Masked(IPBytes bytes, int prefix) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The number of leading bits to keep in byte i: for prefix 100, bytes 0 to 11 keep 8, byte 12
    // keeps 4 (0xFF00 >> 4 is 0x0FF0, cast to 0xF0) and the rest keep 0.
    const int keep = std::clamp(prefix - static_cast<int>(i) * 8, 0, 8);
    bytes[i] &= static_cast<uint8_t>(0xFF00u >> keep);
  }
  return bytes;
}

bool IsMapped(const IPBytes& b) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

std::optional<IPBytes> ParseIPAddress(std::string_view text) {
  // inet_pton wants a terminated string: a copy on the stack, so nothing is allocated.
  if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
  char buf[kMaxAddressText + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  // inet_pton stops at the first NUL, so an address followed by a NUL and more text would
  // otherwise be accepted.
  if (std::memchr(buf, '\0', text.size()) != nullptr) return std::nullopt;
  IPBytes out{};
  if (IsIPv4Text(text)) {
    out[10] = 0xff;
    out[11] = 0xff;
    if (inet_pton(AF_INET, buf, out.data() + 12) != 1) return std::nullopt;
    return out;
  }
  if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  return out;
}

Result<IPRange> ParseIPRange(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Error("no \"/\" before a prefix length");
  const std::string_view address = text.substr(0, slash);
  const std::string_view length = text.substr(slash + 1);
  const std::optional<IPBytes> base = ParseIPAddress(address);
  if (!base) return Error(fmt::format("\"{}\" is no IPv4 or IPv6 address", address));
  const bool v4 = IsIPv4Text(address);
  const int max = v4 ? 32 : 128;
  // At most three digits, so the sum below cannot overflow; "0" passes, "08" does not.
  const bool digits =
      !length.empty() && length.size() <= 3 &&
      std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      (length.size() == 1 || length[0] != '0');
  int bits = 0;
  if (digits) {
    for (char c : length) bits = bits * 10 + (c - '0');  // at most 999
  }
  if (!digits || bits > max) {
    return Error(fmt::format("the prefix length \"{}\" is not a number from 0 to {}", length, max));
  }
  IPRange range{.base = *base, .prefix = v4 ? kMappedPrefix + bits : bits};
  const IPBytes masked = Masked(range.base, range.prefix);
  if (masked != range.base) {
    range.base = masked;
    return Error(
        fmt::format("bits are set after the prefix (the network is {})", IPRangeText(range)));
  }
  return range;
}

std::string IPRangeText(const IPRange& range) {
  char buf[INET6_ADDRSTRLEN];
  // An IPv4 range is written in its own family; a range wider than the IPv4 addresses
  // (::ffff:0:0/95 and shorter) is an IPv6 one.
  if (IsMapped(range.base) && range.prefix >= kMappedPrefix) {
    // The IPv4 address is in the last four bytes; prefix 120 is written as /24.
    inet_ntop(AF_INET, range.base.data() + 12, buf, sizeof buf);
    return fmt::format("{}/{}", buf, range.prefix - kMappedPrefix);
  }
  inet_ntop(AF_INET6, range.base.data(), buf, sizeof buf);
  return fmt::format("{}/{}", buf, range.prefix);
}

size_t IPRangeSet::BytesHash::operator()(const IPBytes& b) const {
  uint64_t hi = 0;
  uint64_t lo = 0;
  std::memcpy(&hi, b.data(), 8);
  std::memcpy(&lo, b.data() + 8, 8);
  return static_cast<size_t>(hi * 0x9E3779B97F4A7C15ull ^ lo * 0xC2B2AE3D27D4EB4Full);
}

void IPRangeSet::Add(const IPRange& range) {
  // Finds the group of this prefix, or the place that keeps the order: with groups 128 and 104,
  // prefix 120 stops at 104 and is inserted before it.
  auto it = std::find_if(groups_.begin(), groups_.end(),
                         [&](const Group& g) { return g.prefix <= range.prefix; });
  if (it == groups_.end() || it->prefix != range.prefix) {
    it = groups_.insert(it, Group{.prefix = range.prefix, .bases = {}});
  }
  // Masked here too, because Contains looks up masked addresses and could never hit a base with
  // bits set after its prefix.
  it->bases.insert(Masked(range.base, range.prefix));
}

bool IPRangeSet::Contains(const IPBytes& address) const {
  for (const Group& g : groups_) {
    if (g.bases.contains(Masked(address, g.prefix))) return true;
  }
  return false;
}

bool IPRangeSet::ContainsText(std::string_view address) const {
  if (groups_.empty()) return false;
  const std::optional<IPBytes> bytes = ParseIPAddress(address);
  return bytes && Contains(*bytes);
}

}  // namespace mw
