#include "platform/host_name.h"

#include <limits.h>
#include <unistd.h>

namespace mw {

std::string LocalHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "localhost";
  return std::string(buf);
}

}  // namespace mw
