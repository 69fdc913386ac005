/*
 * Asks the system for its name; an empty one counts as failure.
 */
#include "platform/host_name.h"

#include <unistd.h>

namespace mw {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

}  // namespace mw
