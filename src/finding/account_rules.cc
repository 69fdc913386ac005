#include "finding/account_rules.h"

namespace mw {

std::string_view LoginName(std::string_view auth) {
  const size_t colon = auth.find(':');
  if (colon == std::string_view::npos) return auth;
  std::string_view login = auth.substr(colon + 1);
  // "+all" logs the AUTH= parameter of MAIL FROM after the login as ":<address>". The
  // client chose that address, so the login ends at the first ":<".
  if (const size_t sender = login.find(":<"); sender != std::string_view::npos) {
    login = login.substr(0, sender);
  }
  return login;
}

std::string_view LocalPart(std::string_view sender) {
  const size_t at = sender.rfind('@');
  return at == std::string_view::npos ? sender : sender.substr(0, at);
}

void LocalScriptKey(std::string_view directory, std::string_view submitter, std::string* out) {
  out->assign(directory);
  out->push_back('\0');
  out->append(submitter);
}

}  // namespace mw
