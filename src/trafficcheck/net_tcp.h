// Finding the owner of a local TCP connection: by its exact four-tuple over the kernel's
// socket diagnostics (FindSocketOwner), or, where the kernel refuses that, in its socket
// tables ("/proc/net/tcp" and "/proc/net/tcp6").
//
// A table line is split into fields at runs of white space; lines with fewer than 10
// fields are skipped (so is the heading, whose fields hold no port). A line describes the
// wanted connection when its second field (local ADDRESS:PORT) holds the local address
// and the local port as "%04X", and its third field (remote ADDRESS:PORT) the remote
// address and port. Matching the whole connection, not the local port alone, keeps a
// SYN that arrives from outside, or a port number shared by several connections, from
// being blamed on an unrelated socket. IPv4 addresses are compared in their IPv4-mapped
// IPv6 form, so a dual-stack socket in tcp6 matches an IPv4 frame. The owner is the
// eighth field (UID) and the tenth (inode). A table is read from its start: the cost
// grows with the number of sockets on the host.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/proc_files.h"
#include "platform/sock_diag.h"

namespace mw {

inline constexpr std::string_view kProcNetTcp = "/proc/net/tcp";
inline constexpr std::string_view kProcNetTcp6 = "/proc/net/tcp6";
// Lines longer than this end the reading of a table, as if the table ended there.
inline constexpr size_t kNetTcpMaxLine = 64 * 1024 - 1;

using SocketQuery = TcpConnection;

// Judges one table line: nullopt when it is not the wanted connection; otherwise the
// owner (the eighth field converted as a signed decimal integer, the tenth as an
// unsigned one), or the conversion's error.
std::optional<Result<SocketOwner>> matchNetTCPLine(std::string_view line, const SocketQuery& query);

// Searches a whole table text; the first matching line decides. "not found" when no line
// matches before the text, or a line longer than kNetTcpMaxLine, ends.
Result<SocketOwner> parseNetTCP(std::string_view table, const SocketQuery& query);

// Reads the table at `path` line by line and stops at the first matching line; the open
// error when the file cannot be opened; "not found" as above, also after a read error.
Result<SocketOwner> parseNetTCP(ProcFiles& files, const std::string& path,
                                const SocketQuery& query);

// The owner from "/proc/net/tcp", else from "/proc/net/tcp6", else the error
// "port not found in tcp or tcp6".
Result<SocketOwner> getUIDFromPort(ProcFiles& files, const SocketQuery& query);

// The owner by the kernel's socket diagnostics; when the kernel refuses the question,
// from the tables as getUIDFromPort reads them. nullopt when neither has the connection.
std::optional<SocketOwner> FindSocketOwner(SocketDiag& diag, ProcFiles& files,
                                           const TcpConnection& conn);

// A signed decimal integer with an optional sign, as strconv-style parsers accept it.
Result<int64_t> ParseDecimal(std::string_view text);

}  // namespace mw
