// Where the system keeps its bundle of trusted certificate authorities. The portable
// build's libcurl and OpenSSL are linked in and have no path of the system's own
// compiled in (Debian's libcurl has Debian's), so the web hook names the bundle it finds
// here: the first that exists of Debian's and Ubuntu's, the RHEL family's (AlmaLinux,
// Rocky, CloudLinux) and SUSE's.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace mw {

inline constexpr std::array<std::string_view, 3> kCaBundlePaths = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
};

// The first of kCaBundlePaths that opens for reading as a regular file (a link is
// followed); empty when none does (the TLS library's own default then applies). Looked
// up at each call: a bundle installed or moved while the service runs is found at the
// next request. `files` must outlive the call; the overload uses the system's.
std::string FindCaBundle(FileSystem& files);
std::string FindCaBundle();

}  // namespace mw
