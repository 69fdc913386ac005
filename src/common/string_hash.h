// One transparent hash for string-keyed tables, so a std::string_view finds a
// std::string key without building a string first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace mw {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// For keys of 8 to 16 bytes, such as Exim's message IDs (16 bytes, 23 with a long
// pid): the first and the last eight bytes, overlapping, mixed by two multiplies. The
// transaction table hashes an ID for every message line, and std::hash's byte-wise
// loop was about 55 instructions of it. No stronger than std::hash's fixed-seed
// Murmur against chosen keys (neither has a secret seed); the table is bounded.
struct ShortKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    if (s.size() < 8 || s.size() > 16) return std::hash<std::string_view>{}(s);
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, s.data(), 8);
    std::memcpy(&b, s.data() + s.size() - 8, 8);
    uint64_t h = (a ^ 0x9E3779B97F4A7C15ULL) * 0xBF58476D1CE4E5B9ULL;
    h ^= (b + s.size()) * 0x94D049BB133111EBULL;
    h ^= h >> 31;
    h *= 0xD6E8FEB86659FD93ULL;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

}  // namespace mw
