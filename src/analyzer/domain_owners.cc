/*
 * Turns a domain map file into a lookup from domain to account and keeps it current. Refresh
 * chooses the path and calls load when the file differs from the one noted in read_. load reads
 * the whole text, has ParseDomainOwners build a new map and puts it in place only when it is
 * usable. A failed stat or load leaves no map in use and passes its reason to setProblem. What
 * Current and OwnerOf return points into the map, so it must not be kept across a Refresh.
 */
#include "analyzer/domain_owners.h"

#include <fmt/format.h>

#include <algorithm>

namespace mw {

namespace {

bool IsDomainByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool IsAccountByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // '\r' is cut at the end only, so lines ending in CRLF read like those ending in LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Shares its 253-byte limit with OwnerOf, which can therefore refuse longer names without a
// lookup.
bool ValidDomain(std::string_view d) {
  return !d.empty() && d.size() <= 253 && d.front() != '.' &&
         std::all_of(d.begin(), d.end(), IsDomainByte);
}

bool ValidAccount(std::string_view a) {
  return !a.empty() && a.size() <= 64 && a.front() != '-' &&
         std::all_of(a.begin(), a.end(), IsAccountByte);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits one line into domain and account; false when it is neither form.
bool SplitLine(std::string_view line, std::string_view& domain, std::string_view& account) {
  // A colon wins over a blank: "a.com: bob" splits here, "a.com bob" below. Either part may come
  // out empty, as in ": bob", and is then refused by ValidDomain or ValidAccount.
  if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    domain = Trim(line.substr(0, colon));
    account = Trim(line.substr(colon + 1));
  } else {
    const size_t space = line.find_first_of(" \t");
    if (space == std::string_view::npos) return false;
    domain = line.substr(0, space);
    account = Trim(line.substr(space));
  }
  return true;
}

}  // namespace

std::string_view DomainOwnerMap::OwnerOf(std::string_view domain) const {
  if (domain.empty() || domain.size() > 253) return {};
  // Keys are stored in lower case, so the query is lowered too; "A.Com" finds "a.com".
  auto it = owners.find(Lower(domain));
  return it == owners.end() ? std::string_view() : std::string_view(it->second);
}

DomainOwnerMap ParseDomainOwners(std::string_view text) {
  DomainOwnerMap map;
  StringSet conflicting;
  size_t number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a final newline the rest of the text is the last line, and emptying `text` ends the
    // loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Counted before any line is skipped, so blank and comment lines keep the reported number in
    // step with the file.
    ++number;
    auto malformed = [&] {
      if (map.malformed++ == 0) map.firstMalformedLine = number;
    };
    if (line.size() > kMaxDomainMapLine) {
      malformed();
      continue;
    }
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    std::string_view domain;
    std::string_view account;
    if (!SplitLine(line, domain, account)) {
      malformed();
      continue;
    }
    // Must come before ValidDomain, which refuses '*' and would have the line counted as
    // malformed.
    if (domain == "*") continue;  // cPanel's catch-all
    if (!ValidDomain(domain) || !ValidAccount(account)) {
      malformed();
      continue;
    }
    std::string key = Lower(domain);
    // A domain in conflict stays out for good. With bob, eve, then bob again for a.com, the second
    // line erases the entry, and without this test the third would bring it back.
    if (conflicting.contains(key)) continue;
    auto [it, added] = map.owners.try_emplace(key, account);
    if (!added && it->second != account) {
      map.owners.erase(it);
      conflicting.insert(std::move(key));
    }
  }
  map.conflicts = conflicting.size();
  // Collected last, so an account named only by conflicting domains is not in the set.
  for (const auto& [domain, account] : map.owners) map.accounts.insert(account);
  return map;
}

DomainOwnerSource::DomainOwnerSource(FileSystem& fs, const Clock& clock, Logger& logger)
    : fs_(fs), clock_(clock), logger_(logger) {}

void DomainOwnerSource::setProblem(std::string problem) {
  // The same problem found again at a later check writes no second record.
  if (problem == problem_) return;
  problem_ = std::move(problem);
  if (problem_.empty()) return;
  logger_.Printf(Severity::kWarning,
                 "[Accounts] Domain owner map {}: {}; logins without a mapped domain count "
                 "without an account",
                 path_.empty() ? std::string("(none)") : path_, problem_);
}

void DomainOwnerSource::Refresh(const std::string& configured) {
  const MonoTime now = clock_.Now();
  // On the first call configured_ holds nothing, which counts as a change, so the map is looked
  // for at once.
  const bool changed_setting = !configured_.has_value() || *configured_ != configured;
  if (!changed_setting && next_check_.has_value() && now < *next_check_) return;
  next_check_ = now + kRecheck;
  configured_ = configured;

  std::string path;
  Result<FileInfo> info = Error("no map");
  if (!configured.empty()) {
    path = configured;
    info = fs_.Stat(path);
  } else {
    for (std::string_view candidate : kPanelDomainMaps) {
      info = fs_.Stat(std::string(candidate));
      if (info.ok()) {
        path = candidate;
        break;
      }
    }
  }
  // Only the panel search can end here: a configured path is set even when its Stat fails, and
  // that failure is reported further down.
  if (path.empty()) {
    // No panel here: nothing to map, and nothing wrong.
    if (map_ != nullptr) {
      logger_.Printf("[Accounts] Domain owner map {} is gone; logins count without an account",
                     path_);
    }
    map_.reset();
    read_.reset();
    path_.clear();
    problem_.clear();
    return;
  }
  // Forgetting the old file makes a new path load even when it leads to the same file.
  if (path != path_) read_.reset();
  path_ = path;
  if (!info.ok()) {
    map_.reset();
    read_.reset();
    setProblem(info.error().text());
    return;
  }
  const FileInfo& now_info = info.value();
  // load sets read_ even when it fails, so an unchanged bad file is not read again at each check
  // and its problem text stands.
  if (read_.has_value() && read_->SameFile(now_info) && read_->size == now_info.size &&
      read_->mtime_ns == now_info.mtime_ns) {
    return;
  }
  load(path, now_info);
}

void DomainOwnerSource::load(const std::string& path, const FileInfo& info) {
  // Holds the state from before the read, so a change made while reading shows up as a difference
  // at a later check.
  read_ = info;
  // The old map goes first, so a failed load leaves none in use instead of a stale one.
  map_.reset();
  if (info.size > kMaxDomainMapBytes) {
    setProblem(fmt::format("{} bytes, more than the {} read", info.size, kMaxDomainMapBytes));
    return;
  }
  Result<std::unique_ptr<ReadableFile>> file = fs_.OpenRead(path);
  if (!file.ok()) {
    setProblem(file.error().text());
    return;
  }
  std::string text;
  char buf[65536];
  while (true) {
    Result<size_t> n = file.value()->Read(buf, sizeof buf);
    if (!n.ok()) {
      setProblem(n.error().text());
      return;
    }
    if (n.value() == 0) break;
    // The file may have grown since the Stat. Testing before the append keeps `text` within the
    // limit.
    if (text.size() + n.value() > static_cast<size_t>(kMaxDomainMapBytes)) {
      setProblem(fmt::format("grew past the {} bytes read", kMaxDomainMapBytes));
      return;
    }
    text.append(buf, n.value());
  }
  auto map = std::make_unique<DomainOwnerMap>(ParseDomainOwners(text));
  // A file of only blank lines and comments is accepted as an empty map; one whose lines were all
  // malformed or in conflict is not.
  if (map->owners.empty() && (map->malformed > 0 || map->conflicts > 0)) {
    setProblem(fmt::format("no usable line ({} malformed, the first is line {})", map->malformed,
                           map->firstMalformedLine));
    return;
  }
  std::string skipped;
  if (map->malformed > 0) {
    skipped = fmt::format("{} malformed lines skipped (the first is line {})", map->malformed,
                          map->firstMalformedLine);
  }
  if (map->conflicts > 0) {
    if (!skipped.empty()) skipped += ", ";
    skipped += fmt::format("{} domains named for two accounts left out", map->conflicts);
  }
  logger_.Printf("[Accounts] Domain owner map {}: {} domains of {} accounts", path,
                 map->owners.size(), map->accounts.size());
  map_ = std::move(map);
  // An empty text clears an earlier problem without a record; otherwise the map is in use and
  // Problem tells what was left out.
  setProblem(std::move(skipped));
}

}  // namespace mw
