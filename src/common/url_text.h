// Showing a configured URL without its secrets.
#pragma once

#include <string>
#include <string_view>

namespace mw {

// The URL with any "user:password@" part replaced by "***@"
// ("https://***@hooks.example.com/x"); everything else as written.
std::string UrlWithoutCredentials(std::string_view url);

// Only the scheme and the host (with its port): "https://hooks.example.com". Service-log
// records name a webhook this way, since a path or query often carries a token too.
std::string UrlOrigin(std::string_view url);

}  // namespace mw
