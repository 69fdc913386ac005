// Reading the configuration file. Keys are matched without regard to ASCII letter
// case, the last occurrence of a key in document order wins, unknown keys are ignored
// and value types are strict.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "config/app_config.h"

namespace mw {

// Reads and decodes the file at `path` into `config`. Returns whether the packet
// monitor is enabled ("libpcap" exactly "enable"), or the read or decoding error.
// On error `config` may hold part of the file's values.
Result<bool> LoadConfig(const std::string& path, Config& config);

// The same, from the file's text.
Result<bool> DecodeConfig(std::string_view text, Config& config);

}  // namespace mw
