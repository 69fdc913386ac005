// The connection hook's loader in the real kernel (root; skipped otherwise): where it
// refuses to attach, the limits of its maps, and naming a cgroup by its id. What the
// program reports and blocks is shown end to end in tests/e2e/connect_guard_test.cc.
#include "platform/connect_hook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child_cgroup.h"
#include "support/temp_dir.h"

namespace mw::testing {
namespace {

TEST(ConnectHookTest, AttachesOnlyToACgroupV2Directory) {
  if (::geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
  TempDir plain("mw-hook");
  SystemConnectHooks hooks;
  Result<std::unique_ptr<ConnectHook>> r = hooks.Attach(plain.path(), ConnectPolicy{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), plain.path() +
                                  " is not a cgroup v2 directory (no cgroup2 file system mounted "
                                  "there)");
  EXPECT_EQ(hooks.Probe("/nonexistent").error().text(),
            "statfs /nonexistent: no such file or directory");
}

TEST(ConnectHookTest, MapLimitsAndCgroupNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
  ChildCgroup cgroup("mw-hook-test-" + std::to_string(::getpid()));
  if (cgroup.dir().empty()) GTEST_SKIP() << cgroup.why();
  SystemConnectHooks hooks;
  ASSERT_TRUE(hooks.Probe(cgroup.dir()).ok());
  Result<std::unique_ptr<ConnectHook>> r =
      hooks.Attach(cgroup.dir(), ConnectPolicy{.ports = {25}, .allowed_uids = {0}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  ConnectHook& hook = *r.value();

  std::vector<uint16_t> ports(kConnectHookMaxPorts + 1);
  for (size_t i = 0; i < ports.size(); ++i) ports[i] = static_cast<uint16_t>(i + 1);
  EXPECT_EQ(hook.Apply(ConnectPolicy{.ports = ports}).error().text(),
            "more than 4096 watched ports");
  ports.pop_back();
  std::vector<uint32_t> ids(kConnectHookMaxIds);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>(i);
  // Exactly at the limits, and back to a small policy (stale keys removed).
  EXPECT_TRUE(
      hook.Apply(ConnectPolicy{.ports = ports, .allowed_uids = ids, .allowed_gids = ids}).ok());
  EXPECT_TRUE(hook.Apply(ConnectPolicy{.ports = {25}}).ok());

  // A cgroup's id is its directory's inode number.
  struct stat st {};
  ASSERT_EQ(::stat(cgroup.dir().c_str(), &st), 0);
  Result<std::string> path = hook.CgroupPath(st.st_ino);
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(path.value(), cgroup.path());
  EXPECT_FALSE(hook.CgroupPath(1ull << 62).ok());

  std::size_t handed = 0;
  Result<size_t> polled =
      hook.Poll(std::chrono::milliseconds(0), [&](const ConnectEvent&) { ++handed; });
  ASSERT_TRUE(polled.ok()) << polled.error().text();
  EXPECT_EQ(polled.value(), 0u);
  EXPECT_EQ(hook.TakeLost(), 0u);
}

}  // namespace
}  // namespace mw::testing
