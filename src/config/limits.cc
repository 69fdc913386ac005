/*
 * Stores the configured limits in hash tables per scope and picks the thresholds for an arrival.
 * The constructor and Find both ask LimitScopeIgnoresCase which table a scope uses, so entries are
 * looked up where they were stored. ThresholdsFor fills the hourly and minute values separately,
 * so they can come from different entries.
 */
#include "config/limits.h"

#include <functional>

namespace mw {

namespace {

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view LimitScopeKey(LimitScope scope) {
  switch (scope) {
    case LimitScope::kDirectory:
      return "directories";
    case LimitScope::kLogin:
      return "logins";
    case LimitScope::kSender:
      return "senders";
    case LimitScope::kDomain:
      return "domains";
    case LimitScope::kAccount:
      return "accounts";
  }
  return "";
}

bool LimitScopeIgnoresCase(LimitScope scope) {
  return scope == LimitScope::kDomain || scope == LimitScope::kSender;
}

// Must fold exactly as FoldedEqual does: names that compare equal have to hash equal, or Find
// would miss them.
size_t LimitTable::FoldedHash::operator()(std::string_view s) const {
  // FNV-1a over the folded bytes.
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(FoldAscii(c));
    h *= 0x100000001b3ull;
  }
  return static_cast<size_t>(h);
}

bool LimitTable::FoldedEqual::operator()(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

LimitTable::LimitTable(const std::vector<LimitEntry>& entries) {
  for (const LimitEntry& e : entries) {
    // The scope's value is the index into arrays of five, so a further scope needs larger arrays.
    const auto i = static_cast<size_t>(e.scope);
    // emplace keeps the first entry of a name; a later duplicate changes neither the limit nor
    // count_.
    const bool added = LimitScopeIgnoresCase(e.scope) ? folded_[i].emplace(e.name, e.limit).second
                                                      : exact_[i].emplace(e.name, e.limit).second;
    if (added) ++count_;
  }
}

bool LimitTable::Has(LimitScope scope) const {
  const auto i = static_cast<size_t>(scope);
  return !exact_[i].empty() || !folded_[i].empty();
}

const ThresholdLimit* LimitTable::Find(LimitScope scope, std::string_view name) const {
  if (name.empty()) return nullptr;
  const auto i = static_cast<size_t>(scope);
  if (LimitScopeIgnoresCase(scope)) {
    if (folded_[i].empty()) return nullptr;
    auto it = folded_[i].find(name);
    return it == folded_[i].end() ? nullptr : &it->second;
  }
  if (exact_[i].empty()) return nullptr;
  auto it = exact_[i].find(name);
  return it == exact_[i].end() ? nullptr : &it->second;
}
Thresholds ThresholdsFor(const LimitTable& table, const LimitKeys& keys, Thresholds global) {
  const ThresholdLimit* found[] = {table.Find(keys.own, keys.ownName),
                                   table.Find(LimitScope::kDomain, keys.domain),
                                   table.Find(LimitScope::kAccount, keys.account)};
  Thresholds out{.hourly = 0, .minute = 0};
  // Most specific first, and 0 means unset: own {hourly 0, minute 5}, domain {100, 20} and global
  // {500, 50} give hourly 100 and minute 5.
  for (const ThresholdLimit* limit : found) {
    if (limit == nullptr) continue;
    if (out.hourly == 0) out.hourly = limit->hourly;
    if (out.minute == 0) out.minute = limit->minute;
  }
  if (out.hourly == 0) out.hourly = global.hourly;
  if (out.minute == 0) out.minute = global.minute;
  return out;
}

}  // namespace mw
