#include "platform/directory_owners.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mw {

std::optional<DirectoryOwner> SystemDirectoryOwners::OwnerOf(std::string_view name) {
  // A NUL would end the name early: no directory has one in its name.
  if (name.empty() || std::memchr(name.data(), '\0', name.size()) != nullptr) return std::nullopt;
  const std::string path(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  DirectoryOwner owner{.uid = static_cast<int64_t>(st.st_uid), .account = {}};
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  while (true) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->pw_name != nullptr) owner.account = found->pw_name;
    break;
  }
  if (owner.account.empty()) owner.account = std::to_string(owner.uid);
  return owner;
}

bool SystemDirectoryOwners::MayHoldNames(std::string_view name) {
  if (name.empty() || std::memchr(name.data(), '\0', name.size()) != nullptr) return false;
  const std::string path(name);
  // Any failure (missing, not a directory on the way, not searchable, too long, a loop)
  // fails every lookup under it as well.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace mw
