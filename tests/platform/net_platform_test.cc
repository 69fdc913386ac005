// The real interface list and user database of this host.
#include <gtest/gtest.h>
#include <net/if.h>

#include "platform/net_interfaces.h"
#include "platform/user_db.h"

namespace mw::testing {
namespace {

TEST(SystemInterfaceListerTest, ListsLoopbackWithItsFlags) {
  SystemInterfaceLister lister;
  Result<std::vector<NetInterface>> list = lister.List();
  ASSERT_TRUE(list.ok()) << list.error().text();
  const NetInterface* lo = nullptr;
  for (const NetInterface& n : list.value()) {
    // lo points into the vector held by list, so list has to stay alive and unchanged while lo is
    // in use.
    if (n.name == "lo") lo = &n;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->index, static_cast<int>(if_nametoindex("lo")));
  EXPECT_TRUE(lo->loopback);
  EXPECT_GT(lo->mtu, 0);
  EXPECT_TRUE(lo->hw_addr.empty());  // all zero: none
  // Strictly rising indexes mean the list is sorted and holds no interface twice.
  for (size_t i = 1; i < list.value().size(); ++i) {
    EXPECT_LT(list.value()[i - 1].index, list.value()[i].index);
  }
}

TEST(SystemUserDatabaseTest, NamesAndErrors) {
  SystemUserDatabase users;
  Result<std::string> root = users.LookupId("0");
  ASSERT_TRUE(root.ok()) << root.error().text();
  EXPECT_EQ(root.value(), "root");
  // 4294967295 is (uid_t)-1, which system calls reserve for "no ID", and 99999999999 does not fit
  // in 32 bits. strtoul would accept "+0" and " 0", so the lookup has to insist on digits alone.
  for (const char* bad : {"", "-1", "abc", "4294967295", "99999999999", "+0", " 0"}) {
    EXPECT_FALSE(users.LookupId(bad).ok()) << bad;
  }
  EXPECT_FALSE(users.LookupId("3999999999").ok());  // no such entry here
}

}  // namespace
}  // namespace mw::testing
