// Account seam for deciding whom an automatic action may touch: the user ID behind an
// account name, and where the system's own accounts end.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mw {

// Used when /etc/login.defs is missing or sets no valid UID_MIN (Debian's and
// RHEL's own value).
inline constexpr int64_t kDefaultFirstNormalUid = 1000;
inline constexpr std::string_view kLoginDefsPath = "/etc/login.defs";

class Accounts {
 public:
  virtual ~Accounts() = default;
  // The user ID of the account `name`; nullopt when there is no such account, an error
  // when the user database cannot be read. Safe to call from several threads.
  virtual Result<std::optional<int64_t>> UidOf(const std::string& name) = 0;
  // The group ID of the group `name`; nullopt when there is no such group, an error when
  // the group database cannot be read. Safe to call from several threads.
  virtual Result<std::optional<int64_t>> GidOf(const std::string& name) = 0;
  // The lowest user ID of a normal (login) account: accounts below it are the system's.
  virtual int64_t FirstNormalUid() = 0;
};

// getpwnam_r (every configured NSS source), and UID_MIN from /etc/login.defs, read
// once when first asked.
class SystemAccounts final : public Accounts {
 public:
  explicit SystemAccounts(std::string login_defs = std::string(kLoginDefsPath))
      : login_defs_(std::move(login_defs)) {}
  Result<std::optional<int64_t>> UidOf(const std::string& name) override;
  Result<std::optional<int64_t>> GidOf(const std::string& name) override;
  int64_t FirstNormalUid() override;

 private:
  const std::string login_defs_;
  std::optional<int64_t> first_normal_uid_;  // guarded by the once-flag below
  std::once_flag once_;
};

// UID_MIN of a login.defs text: the last "UID_MIN <decimal>" line (a '#' starts a
// comment; spaces or tabs separate the words); nullopt without a valid one.
std::optional<int64_t> ParseUidMin(std::string_view login_defs);

}  // namespace mw
