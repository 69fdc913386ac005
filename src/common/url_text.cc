/*
 * Cuts a URL into scheme, authority and rest, then puts back only the pieces that may be shown,
 * with the user info masked or left out.
 */
#include "common/url_text.h"

namespace mw {
namespace {

struct Parts {
  std::string_view scheme;     // up to and including "://"; empty when there is none
  std::string_view authority;  // user info, host and port
  std::string_view rest;       // path, query and fragment
};

Parts Split(std::string_view url) {
  Parts p;
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    p.authority = url;
  } else {
    p.scheme = url.substr(0, sep + 3);
    p.authority = url.substr(sep + 3);
  }
  // The authority ends here, so an '@' in a path or query is not taken for the end of user info.
  const size_t end = p.authority.find_first_of("/?#");
  if (end != std::string_view::npos) {
    p.rest = p.authority.substr(end);
    p.authority = p.authority.substr(0, end);
  }
  return p;
}

}  // namespace

std::string UrlWithoutCredentials(std::string_view url) {
  Parts p = Split(url);
  // The last '@' counts, so a password that holds one itself is still masked whole: "u:p@q@h"
  // becomes "***@h".
  const size_t at = p.authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(p.scheme);
  out.append("***").append(p.authority.substr(at));
  out.append(p.rest);
  return out;
}

std::string UrlOrigin(std::string_view url) {
  Parts p = Split(url);
  const size_t at = p.authority.rfind('@');
  if (at != std::string_view::npos) p.authority = p.authority.substr(at + 1);
  std::string out(p.scheme);
  out.append(p.authority);
  return out;
}

}  // namespace mw
