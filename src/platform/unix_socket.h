// Local stream sockets: one request and one answer over an AF_UNIX connection, and the
// reading of one request line from a descriptor that a service manager handed over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mw {

// True when `path` is a socket (lstat: a symbolic link is not followed).
bool IsSocketAt(const std::string& path);

// Connects to the AF_UNIX stream socket at `path`, sends `request`, shuts its sending
// side, and reads the answer to the end of the connection, all within `time_limit`.
// Errors: "connect <path>: <cause>", "timed out", "answer over <max_answer> bytes",
// or the failed call with its cause.
Result<std::string> ExchangeOverUnixSocket(const std::string& path, std::string_view request,
                                           size_t max_answer, std::chrono::milliseconds time_limit);

// Reads from `fd` up to and including the first line feed, or to the end of input.
// Errors: "over <max> bytes" when that many arrive before either, "timed out", the
// failed call. Bytes after the line feed that came in the same read are dropped.
Result<std::string> ReadRequestLine(int fd, size_t max, std::chrono::milliseconds time_limit);

// The user ID of the process at the other end of the AF_UNIX socket `fd`
// (SO_PEERCRED); nullopt when `fd` is no socket (a pipe, a terminal). Errors: the failed
// call.
Result<std::optional<uint32_t>> PeerUid(int fd);

// Writes all of `text` to `fd` (a socket: no SIGPIPE), within `time_limit`.
Status SendAll(int fd, std::string_view text, std::chrono::milliseconds time_limit);

}  // namespace mw
