// Reading the configuration file. Keys are matched without regard to ASCII letter
// case, the last occurrence of a key in document order wins, unknown keys are ignored
// and value types are strict.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/app_config.h"

namespace mw {

// The largest configuration file that is read: far above any real one (a whitelist of
// ten thousand entries is a few hundred KiB), and a bound on what a file that never
// ends (a link to a device, a log written into the path) can cost.
inline constexpr size_t kMaxConfigBytes = 1024 * 1024;

// Reads and decodes the regular file at `path` into the configuration the service uses, or
// gives the read or decoding error.
Result<Config> LoadConfig(const std::string& path);

// The same, from the file's text.
Result<Config> DecodeConfig(std::string_view text);

// The file's values as written, without anything derived from them.
Result<AppConfig> DecodeConfigFile(std::string_view text);

// The keys the service reads, as the documentation spells them.
std::span<const std::string_view> KnownConfigKeys();
// The keys read inside the object under the top-level key `key` ("alerts", "actions"),
// letter case ignored; empty for any other key.
std::span<const std::string_view> KnownNestedKeys(std::string_view key);

// A member of the document's top-level object: its key decoded, its value as written.
struct ConfigMember {
  std::string key;
  std::string value;
};

// The members of the document's top-level object in document order (none for a document
// that is null), or the decoding error of a malformed document.
Result<std::vector<ConfigMember>> ConfigFileMembers(std::string_view text);

// What the service makes of the file's values: effective thresholds, built-in and file
// lists merged, the patterns compiled, the packet monitor switch.
Config EffectiveConfig(AppConfig file);

}  // namespace mw
