#include "platform/ca_bundle.h"

namespace mw {

std::string FindCaBundle(FileSystem& files) {
  for (std::string_view path : kCaBundlePaths) {
    std::string p(path);
    // Opened, not only looked at: a bundle the service cannot read is no bundle to name.
    if (files.OpenRead(p).ok()) return p;
  }
  return {};
}

std::string FindCaBundle() { return FindCaBundle(RealFileSystem()); }

}  // namespace mw
