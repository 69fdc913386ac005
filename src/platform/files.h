// Thin helpers over whole-file reads, and the parts of a path's text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mw {

// Reads the whole regular file at `path`. Errors read "open <path>: <system text>",
// "open <path>: not a regular file (...)" or "read <path>: <system text>".
Result<std::string> ReadWholeFile(const std::string& path);

// The same, failing with "read <path>: larger than <max_bytes> bytes" once more than
// `max_bytes` have been read, so that no more than max_bytes + 1 are ever held.
Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes);

// The directory part of a path's text: "." without a slash, "/" for a name at the root.
std::string DirName(std::string_view path);
// The part after the last slash (the whole text without one).
std::string BaseName(std::string_view path);

}  // namespace mw
