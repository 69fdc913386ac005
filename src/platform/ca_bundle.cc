#include "platform/ca_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

namespace mw {

std::string FindCaBundle() {
  for (std::string_view path : kCaBundlePaths) {
    const std::string p(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), R_OK) == 0) {
      return p;
    }
  }
  return {};
}

}  // namespace mw
