/*
 * Answers account questions from the system's user and group databases and from the login.defs
 * text. Both name lookups retry with a growing buffer and keep "no such name" (an empty optional)
 * apart from a failed lookup (an error). The first normal user ID is parsed once per object and
 * then served from memory.
 */
#include "platform/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/files.h"

namespace mw {

Result<std::optional<int64_t>> SystemAccounts::UidOf(const std::string& name) {
  // c_str() ends at the first NUL, so without this check "root\0x" would be looked up as "root".
  if (name.empty() || name.find('\0') != std::string::npos) return std::optional<int64_t>();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  while (true) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. From 1024 bytes the buffer doubles up to 1 MiB; an
    // ERANGE at that size falls through and is returned as an error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // glibc gives ENOENT (and others) for "no such user" from some NSS modules.
    if (rc == ENOENT || rc == ESRCH) return std::optional<int64_t>();
    if (rc != 0) return SystemError("getpwnam_r", rc);
    if (found == nullptr) return std::optional<int64_t>();
    return std::optional<int64_t>(static_cast<int64_t>(pw.pw_uid));
  }
}

Result<std::optional<int64_t>> SystemAccounts::GidOf(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::optional<int64_t>();
  long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  while (true) {
    group gr{};
    group* found = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    // The ceiling is 16 MiB here, above the one for users, because a group's entry carries its
    // whole member list.
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == ENOENT || rc == ESRCH) return std::optional<int64_t>();
    if (rc != 0) return SystemError("getgrnam_r", rc);
    if (found == nullptr) return std::optional<int64_t>();
    return std::optional<int64_t>(static_cast<int64_t>(gr.gr_gid));
  }
}

int64_t SystemAccounts::FirstNormalUid() {
  std::call_once(once_, [this] {
    // A failed read leaves the value unset, so the default is returned from then on: call_once
    // does not run this again.
    Result<std::string> text = ReadWholeFile(login_defs_, 1 << 20);
    if (text.ok()) first_normal_uid_ = ParseUidMin(text.value());
  });
  return first_normal_uid_.value_or(kDefaultFirstNormalUid);
}

std::optional<int64_t> ParseUidMin(std::string_view text) {
  std::optional<int64_t> found;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a line feed leaves `text` empty, which ends the loop after that line.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    auto words = [&line]() {
      std::vector<std::string_view> out;
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
      }
      return out;
    }();
    if (words.size() != 2 || words[0] != "UID_MIN") continue;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), value);
    // The whole word must be a number: "1000x" stops at the x, "-5" is negative and an overflow
    // sets ec. Such a line is skipped and an earlier valid value stands.
    if (ec != std::errc() || end != words[1].data() + words[1].size() || value < 0) continue;
    found = value;
  }
  return found;
}

}  // namespace mw
