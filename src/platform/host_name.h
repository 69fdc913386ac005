// The machine's host name, for texts that name the server.
#pragma once

#include <string>

namespace mw {

// gethostname(); "localhost" when it fails.
std::string HostName();

}  // namespace mw
