// Finding the owner of a local TCP connection in the kernel's socket tables
// ("/proc/net/tcp" and "/proc/net/tcp6").
//
// A table line is split into fields at runs of white space; lines with fewer than 10
// fields are skipped (so is the heading, whose fields hold no port). A line describes the
// wanted connection when the last ":"-piece of its second field (local ADDRESS:PORT) is
// the local port as "%04X", and its third field (remote ADDRESS:PORT) holds the remote
// port as "%04X" and the remote address. Matching the whole connection, not the local
// port alone, keeps a SYN that arrives from outside, or a port number shared by several
// connections, from being blamed on an unrelated socket. IPv4 addresses are compared in
// their IPv4-mapped IPv6 form, so a dual-stack socket in tcp6 matches an IPv4 frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/proc_files.h"

namespace mw {

inline constexpr std::string_view kProcNetTcp = "/proc/net/tcp";
inline constexpr std::string_view kProcNetTcp6 = "/proc/net/tcp6";
// Lines longer than this end the reading of a table, as if the table ended there.
inline constexpr size_t kNetTcpMaxLine = 64 * 1024 - 1;

struct SocketQuery {
  uint16_t local_port = 0;
  std::array<uint8_t, 16> remote_addr{};  // IPv6 form; IPv4 addresses IPv4-mapped
  uint16_t remote_port = 0;
};

// Judges one table line: nullopt when it is not the wanted connection; otherwise the
// eighth field (the owner's UID) converted as a signed decimal integer, or the
// conversion's error.
std::optional<Result<int64_t>> matchNetTCPLine(std::string_view line, const SocketQuery& query);

// Searches a whole table text; the first matching line decides. "not found" when no line
// matches before the text, or a line longer than kNetTcpMaxLine, ends.
Result<int64_t> parseNetTCP(std::string_view table, const SocketQuery& query);

// Reads the table at `path` line by line and stops at the first matching line; the open
// error when the file cannot be opened; "not found" as above, also after a read error.
Result<int64_t> parseNetTCP(ProcFiles& files, const std::string& path, const SocketQuery& query);

// The owner's UID from "/proc/net/tcp", else from "/proc/net/tcp6", else the error
// "port not found in tcp or tcp6".
Result<int64_t> getUIDFromPort(ProcFiles& files, const SocketQuery& query);

// A signed decimal integer with an optional sign, as strconv-style parsers accept it.
Result<int64_t> ParseDecimal(std::string_view text);

}  // namespace mw
