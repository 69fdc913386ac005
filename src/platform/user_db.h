// The system user database seam.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace mw {

class UserDatabase {
 public:
  virtual ~UserDatabase() = default;
  // The account name of the user ID written in decimal (as in "1001"); an error when the
  // text is no user ID, there is no such entry, or the database cannot be read.
  // Safe to call from several threads at once.
  virtual Result<std::string> LookupId(std::string_view uid_text) = 0;
};

// getpwuid_r, so every configured source (files, NSS modules) is consulted.
class SystemUserDatabase final : public UserDatabase {
 public:
  Result<std::string> LookupId(std::string_view uid_text) override;
};

}  // namespace mw
