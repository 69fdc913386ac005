/*
 * Resolves a decimal user ID to an account name through getpwuid_r, using a buffer local to each
 * call, so the name is copied out of it before returning.
 */
#include "platform/user_db.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

namespace mw {

Result<std::string> SystemUserDatabase::LookupId(std::string_view uid_text) {
  uint64_t value = 0;
  // from_chars accepts no sign or leading blank, and the end check below rejects trailing text:
  // "12x" parses as 12 but stops before the x.
  auto [end, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), value);
  // (uid_t)-1 is no user ID: it means "unchanged" to the set*id calls.
  if (ec != std::errc() || end != uid_text.data() + uid_text.size() || uid_text.empty() ||
      value >= std::numeric_limits<uid_t>::max()) {
    return Error("user: invalid user id " + std::string(uid_text));
  }
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  while (true) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(static_cast<uid_t>(value), &pw, buf.data(), buf.size(), &found);
    // From 1024 bytes, ten doublings reach the 1 MiB cap; ERANGE at that size is returned as an
    // error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return SystemError("getpwuid_r", rc);
    if (found == nullptr) return Error("user: unknown userid " + std::string(uid_text));
    return std::string(pw.pw_name);
  }
}

}  // namespace mw
