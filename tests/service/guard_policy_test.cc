// The connection hook's policy from the configuration: the watched ports, and who is
// allowed: root, Exim's own accounts where they exist, the configured names resolved.
#include "service/guard_policy.h"

#include <gtest/gtest.h>

#include <map>

#include "config/load_config.h"

namespace mw {
namespace {

// In-memory accounts that keep two outcomes apart: a name that is not in the map gives a
// successful result holding no id, while the user name "broken" gives an error, as a failed lookup
// would.
class NamedAccounts final : public Accounts {
 public:
  std::map<std::string, int64_t> users, groups;
  Result<std::optional<int64_t>> UidOf(const std::string& name) override {
    // Tested before the map, so this name fails even if a test adds it to users.
    if (name == "broken") return Error("getpwnam_r: input/output error");
    auto it = users.find(name);
    return it == users.end() ? std::optional<int64_t>() : std::optional<int64_t>(it->second);
  }
  Result<std::optional<int64_t>> GidOf(const std::string& name) override {
    auto it = groups.find(name);
    return it == groups.end() ? std::optional<int64_t>() : std::optional<int64_t>(it->second);
  }
  int64_t FirstNormalUid() override { return 1000; }
};

TEST(GuardPolicyTest, AllowedAccountsAndPorts) {
  NamedAccounts accounts;
  accounts.users = {{"Debian-exim", 101}, {"backup", 34}, {"root", 0}};
  accounts.groups = {{"mailers", 990}};
  Result<Config> c = DecodeConfig(R"({"direct_smtp_ports": [25, 587, 25],
      "direct_smtp_guard": {"mode": "block", "dry_run": true,
        "allow_users": ["backup", "root", "ghost", "broken"], "allow_groups": ["mailers", "nogroup"]}})");
  ASSERT_TRUE(c.ok()) << c.error().text();
  const GuardPolicy built = BuildGuardPolicy(c.value(), accounts);
  // Uid 101 comes from Debian-exim, which the configuration does not list, and 34 from backup.
  // Root is listed too but adds no second 0, and the repeated port 25 appears once. The names
  // ghost, broken and nogroup contribute no id.
  EXPECT_EQ(built.policy, (ConnectPolicy{.block = true,
                                         .dry_run = true,
                                         .ports = {25, 587},
                                         .allowed_uids = {0, 101, 34},
                                         .allowed_gids = {990}}));
  // Unresolved names are reported, users before groups, and do not stop the policy from being
  // built. A failed lookup also carries its error text in parentheses, which tells it from a name
  // that does not exist.
  EXPECT_EQ(built.unknown,
            (std::vector<std::string>{"user ghost", "user broken (getpwnam_r: input/output error)",
                                      "group nogroup"}));

  // Detect: nothing configured, root alone (no Exim account on this host).
  Result<Config> detect = DecodeConfig(R"({"direct_smtp_guard": "detect"})");
  ASSERT_TRUE(detect.ok());
  // The temporary accounts object lives until the end of this full expression, so it outlasts the
  // call that uses it.
  const GuardPolicy plain = BuildGuardPolicy(detect.value(), *std::make_unique<NamedAccounts>());
  EXPECT_EQ(plain.policy, (ConnectPolicy{.ports = {25}, .allowed_uids = {0}}));
  EXPECT_TRUE(plain.unknown.empty());
}

}  // namespace
}  // namespace mw
