// Finding a program that the service runs by its fixed path.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mw {

// Where Exim's own binary lives: cPanel's and most builds' /usr/sbin/exim first, then
// Debian's /usr/sbin/exim4.
inline const std::vector<std::string> kEximBinaryCandidates = {"/usr/sbin/exim", "/usr/sbin/exim4"};

// The first candidate that is a regular file this process may execute (symbolic links
// followed); nullopt when none is.
std::optional<std::string> FindExecutable(const std::vector<std::string>& candidates);

}  // namespace mw
