// This host's name, for the documents handed to programs.
#pragma once

#include <string>

namespace mw {

// gethostname(); "localhost" when it fails.
std::string LocalHostName();

}  // namespace mw
