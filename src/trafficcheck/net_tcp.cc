/*
 * Turns the two endpoints of a TCP connection into the UID and inode of its local socket.
 * FindSocketOwner asks socket diagnostics, and a failed question goes on to getUIDFromPort, which
 * tries the two tables in turn. Both forms of parseNetTCP cut a table into lines and leave the
 * verdict to matchNetTCPLine, which compares the endpoints before it converts a number. No state
 * is kept between calls.
 */
#include "trafficcheck/net_tcp.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "trafficcheck/address_text.h"

namespace mw {

namespace {

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits `line` at runs of white space into at most `max` fields; returns the count of
// all fields (which may exceed `max`).
size_t SplitFields(std::string_view line, std::string_view* fields, size_t max) {
  size_t count = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (count < max) fields[count] = line.substr(start, i - start);
    ++count;
  }
  return count;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The kernel prints each 32-bit word of an address as "%08X" of its value in host byte
// order; storing the parsed value back in host order restores the address bytes.
std::optional<std::array<uint8_t, 16>> ParseTableAddress(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> raw{};
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    uint32_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
      int d = HexDigit(hex[w * 8 + i]);
      if (d < 0) return std::nullopt;
      value = (value << 4) | static_cast<uint32_t>(d);
    }
    // On a little-endian host "0100007F" parses to 0x0100007F, whose bytes in memory are 7F 00 00
    // 01, that is 127.0.0.1.
    std::memcpy(raw.data() + w * 4, &value, 4);
  }
  if (hex.size() == 8) return MapIPv4({raw[0], raw[1], raw[2], raw[3]});
  return raw;
}

// Fills the digits from the right, so small ports keep their leading zeros: 25 becomes "0019".
// Upper case matters, because SameEndpoint compares the digits as text.
void FormatPort(uint16_t port, char (&out)[5]) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 3; i >= 0; --i) {
    out[i] = kHex[port & 0xF];
    port = static_cast<uint16_t>(port >> 4);
  }
  out[4] = '\0';
}

}  // namespace

Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The sign is already off, since from_chars into an unsigned type accepts none. Asking for a
  // digit here refuses "", "-" and "+-5".
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') {
    return Error("parsing \"" + std::string(text) + "\": invalid syntax");
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Tested before the range: from_chars runs past the digits even on overflow, so
  // "99999999999999999999x" is a syntax error, while the digits alone are out of range.
  if (end != digits.data() + digits.size()) {
    return Error("parsing \"" + std::string(text) + "\": invalid syntax");
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return Error("parsing \"" + std::string(text) + "\": value out of range");
  }
  // Negating as unsigned avoids signed overflow for the lowest value: 0 - 2^63 wraps to 2^63,
  // which converts to INT64_MIN.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

namespace {

// Whether a table's ADDRESS:PORT field is `addr` and `port`.
bool SameEndpoint(std::string_view field, const std::array<uint8_t, 16>& addr, uint16_t port) {
  char port_text[5];
  FormatPort(port, port_text);
  size_t colon = field.rfind(':');
  // Comparing the port first spares rows with another port the address parsing. A heading word
  // such as "local_address" has no colon and fails here.
  if (colon == std::string_view::npos || field.substr(colon + 1) != port_text) return false;
  std::optional<std::array<uint8_t, 16>> parsed = ParseTableAddress(field.substr(0, colon));
  return parsed && *parsed == addr;
}

}  // namespace

std::optional<Result<SocketOwner>> matchNetTCPLine(std::string_view line,
                                                   const SocketQuery& query) {
  std::string_view fields[10];
  if (SplitFields(line, fields, 10) < 10) return std::nullopt;
  if (!SameEndpoint(fields[1], query.local, query.local_port) ||
      !SameEndpoint(fields[2], query.remote, query.remote_port)) {
    return std::nullopt;
  }
  // Colons join the queue sizes into one field and the timer values into another, so the UID is at
  // index 7 although the heading has more words before it. The endpoints have matched, so a bad
  // number is now an error, not a reason to try the next row.
  Result<int64_t> uid = ParseDecimal(fields[7]);
  if (!uid.ok()) return Result<SocketOwner>(uid.error());
  uint64_t inode = 0;
  auto [end, ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
  if (ec != std::errc() || end != fields[9].data() + fields[9].size()) {
    return Result<SocketOwner>(Error("parsing \"" + std::string(fields[9]) + "\": invalid syntax"));
  }
  return Result<SocketOwner>(SocketOwner{uid.value(), inode});
}

Result<SocketOwner> parseNetTCP(std::string_view table, const SocketQuery& query) {
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    if (line.size() > kNetTcpMaxLine) break;
    if (std::optional<Result<SocketOwner>> m = matchNetTCPLine(line, query)) return *m;
    if (nl == std::string_view::npos) break;
    table.remove_prefix(nl + 1);
  }
  return Error("not found");
}

Result<SocketOwner> parseNetTCP(ProcFiles& files, const std::string& path,
                                const SocketQuery& query) {
  Result<std::unique_ptr<ProcFile>> opened = files.Open(path);
  if (!opened.ok()) return opened.error();
  ProcFile& file = *opened.value();

  // One buffer of the line limit plus its line feed; a line that does not fit ends the
  // search. Lines are judged as they arrive, so reading stops at the first match.
  std::vector<char> buf(kNetTcpMaxLine + 1);
  size_t have = 0;
  while (true) {
    // New bytes go behind the unfinished line kept at the front. The span is never empty: a full
    // buffer either ends the search below or is shortened by the lines already judged.
    Result<size_t> n = file.Read(std::span<char>(buf.data() + have, buf.size() - have));
    if (!n.ok()) break;
    const bool at_end = n.value() == 0;
    have += n.value();
    std::string_view data(buf.data(), have);
    size_t start = 0;
    for (size_t nl; (nl = data.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      if (auto m = matchNetTCPLine(data.substr(start, nl - start), query)) return *m;
    }
    if (at_end) {
      if (start < have) {
        if (auto m = matchNetTCPLine(data.substr(start), query)) return *m;
      }
      break;
    }
    if (start == 0 && have == buf.size()) break;  // a line longer than the limit
    // Keeps the unfinished line: with `have` 100 and `start` 80, 20 bytes move to the front. The
    // ranges may overlap, hence memmove.
    std::memmove(buf.data(), buf.data() + start, have - start);
    have -= start;
  }
  return Error("not found");
}

Result<SocketOwner> getUIDFromPort(ProcFiles& files, const SocketQuery& query) {
  for (std::string_view path : {kProcNetTcp, kProcNetTcp6}) {
    Result<SocketOwner> owner = parseNetTCP(files, std::string(path), query);
    // An unopened file, no match and a bad number in the matching row are treated alike: the next
    // table is tried.
    if (owner.ok()) return owner;
  }
  return Error("port not found in tcp or tcp6");
}

std::optional<SocketOwner> FindSocketOwner(SocketDiag& diag, ProcFiles& files,
                                           const TcpConnection& conn) {
  Result<std::optional<SocketOwner>> asked = diag.Find(conn);
  // An answer that no such socket exists is final; the tables are read only when the question
  // itself failed.
  if (asked.ok()) return asked.value();
  Result<SocketOwner> read = getUIDFromPort(files, conn);
  if (!read.ok()) return std::nullopt;
  return read.value();
}

}  // namespace mw
