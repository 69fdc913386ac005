// Thin helpers over whole-file reads.
#pragma once

#include <string>

#include "common/result.h"

namespace mw {

// Reads the whole file at `path`. Errors read "open <path>: <system text>" or
// "read <path>: <system text>".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace mw
