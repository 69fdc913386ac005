// Thresholds of their own for named accounts, domains, directories, logins and senders
// (the "limits" object), and which of them an arrival is judged by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/string_hash.h"

namespace mw {

// What a limit is set for, as the file's keys name it.
enum class LimitScope : uint8_t {
  kDirectory,  // "directories": a local script's working directory, exactly
  kLogin,      // "logins": an authenticated user's login (A= without the authenticator)
  kSender,     // "senders": a local relay's envelope sender, letter case ignored
  kDomain,     // "domains": the domain of a login, letter case ignored
  kAccount,    // "accounts": the hosting account an arrival is attributed to, exactly
};
inline constexpr LimitScope kLimitScopes[] = {LimitScope::kDirectory, LimitScope::kLogin,
                                              LimitScope::kSender, LimitScope::kDomain,
                                              LimitScope::kAccount};

// "directories", "logins", "senders", "domains", "accounts".
std::string_view LimitScopeKey(LimitScope scope);

// One entry's thresholds; 0 where the entry sets none.
struct ThresholdLimit {
  int64_t hourly = 0;
  int64_t minute = 0;
  bool operator==(const ThresholdLimit&) const = default;
};

// One entry as the file gives it.
struct LimitEntry {
  LimitScope scope = LimitScope::kAccount;
  std::string name;
  ThresholdLimit limit;
  bool operator==(const LimitEntry&) const = default;
};

// The entries in force, hashed per scope. Lookups take a std::string_view and
// allocate nothing; domains and senders compare without regard to ASCII letter case.
class LimitTable {
 public:
  LimitTable() = default;
  explicit LimitTable(const std::vector<LimitEntry>& entries);

  // The entry for `name` in `scope`, or null.
  const ThresholdLimit* Find(LimitScope scope, std::string_view name) const;
  bool empty() const { return count_ == 0; }
  bool Has(LimitScope scope) const;
  bool operator==(const LimitTable&) const = default;

 private:
  struct FoldedHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  struct FoldedEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  using FoldedMap = std::unordered_map<std::string, ThresholdLimit, FoldedHash, FoldedEqual>;
  // Per scope, by LimitScope's value: the scopes that ignore letter case use folded_,
  // the others exact_.
  StringMap<ThresholdLimit> exact_[5];
  FoldedMap folded_[5];
  size_t count_ = 0;
};

// Whether names in `scope` are compared without regard to ASCII letter case.
bool LimitScopeIgnoresCase(LimitScope scope);

// What an arrival is known by to the limits; a part it lacks is empty.
struct LimitKeys {
  LimitScope own = LimitScope::kDirectory;  // the scope of what its class counts by
  std::string_view ownName;                 // the directory, login or envelope sender
  std::string_view domain;
  std::string_view account;
};

struct Thresholds {
  int64_t hourly = 0;
  int64_t minute = 0;
  bool operator==(const Thresholds&) const = default;
};

// Each window's threshold from the most specific entry that sets it: the arrival's own
// key (directory, login or sender), then its domain, then its account; `global` for a
// window none of them sets.
Thresholds ThresholdsFor(const LimitTable& table, const LimitKeys& keys, Thresholds global);

}  // namespace mw
