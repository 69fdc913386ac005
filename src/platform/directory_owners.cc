#include "platform/directory_owners.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

WallTime CtimeOf(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

}  // namespace

std::optional<WallTime> SystemDirectoryOwners::ChangedAt(std::string_view name) {
  if (name.empty() || name.front() != '/' ||
      std::memchr(name.data(), '\0', name.size()) != nullptr) {
    return std::nullopt;
  }
  // Down from "/", one name at a time, each lstat'ed: the last one that is there is the
  // nearest existing directory, and a symbolic link on the way counts with its own
  // ctime, so pointing a link at an older tree shows as a change too.
  std::string path;
  std::optional<WallTime> latest;
  struct stat st {};
  if (::lstat("/", &st) != 0) return std::nullopt;
  WallTime nearest = CtimeOf(st);
  size_t at = 1;
  while (at < name.size()) {
    size_t next = name.find('/', at);
    if (next == std::string_view::npos) next = name.size();
    if (next > at) {
      path.append("/").append(name.substr(at, next - at));
      if (::lstat(path.c_str(), &st) != 0) break;
      if (S_ISLNK(st.st_mode)) {
        const WallTime link = CtimeOf(st);
        if (!latest || link > *latest) latest = link;
        if (::stat(path.c_str(), &st) != 0) break;
      }
      if (!S_ISDIR(st.st_mode)) break;
      nearest = CtimeOf(st);
    }
    at = next + 1;
  }
  if (!latest || nearest > *latest) latest = nearest;
  return latest;
}

namespace {

std::optional<std::string> ReadLink(const std::string& path) {
  std::vector<char> buf(4096);
  while (true) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

ProcessDirectory SystemDirectoryOwners::WorkingDirectoryOf(std::string_view pid,
                                                           std::string_view name) {
  ProcessDirectory out;
  if (pid.empty() || pid.size() > 10 || std::find_if(pid.begin(), pid.end(), [](char c) {
                                          return c < '0' || c > '9';
                                        }) != pid.end()) {
    return out;
  }
  const std::string proc = "/proc/" + std::string(pid);
  const std::optional<std::string> exe = ReadLink(proc + "/exe");
  if (!exe) return out;
  const size_t slash = exe->rfind('/');
  if (exe->compare(slash == std::string::npos ? 0 : slash + 1, 4, "exim") != 0) return out;
  const std::optional<std::string> cwd = ReadLink(proc + "/cwd");
  struct stat real {};
  if (!cwd || ::stat((proc + "/cwd").c_str(), &real) != 0) return out;
  // The process may have ended and its number been taken meanwhile: the binary is read
  // again after the directory, so both answers are of one Exim process.
  if (ReadLink(proc + "/exe") != exe) return out;
  if (cwd->find('\n') != std::string::npos) {
    out.verdict = ProcessDirectory::Verdict::kHoldsLineFeed;
    out.owner = OwnerOf(*cwd);
    return out;
  }
  if (name.empty() || std::memchr(name.data(), '\0', name.size()) != nullptr) return out;
  struct stat named {};
  if (::lstat(std::string(name).c_str(), &named) == 0 && named.st_dev == real.st_dev &&
      named.st_ino == real.st_ino) {
    out.verdict = ProcessDirectory::Verdict::kSame;
  } else if (*cwd != "/" && !cwd->starts_with("/var/spool/exim")) {
    // Exim itself moves only to its spool or to "/".
    out.verdict = ProcessDirectory::Verdict::kElsewhere;
  }
  return out;
}

}  // namespace mw
