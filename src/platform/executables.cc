/*
 * Takes the first candidate path that passes both checks, so the order of the list decides between
 * several installed binaries.
 */
#include "platform/executables.h"

#include <sys/stat.h>
#include <unistd.h>

namespace mw {

std::optional<std::string> FindExecutable(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

}  // namespace mw
