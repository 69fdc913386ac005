// The real owner lookups on a scratch directory: what they say of directories, files,
// links and names that cannot be reached, line feeds in names included.
#include "platform/directory_owners.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace mw {
namespace {

TEST(SystemDirectoryOwnersTest, DirectoriesFilesLinksAndMissingNames) {
  testing::TempDir tmp("mw-owners");
  const std::string d = tmp.path();
  ASSERT_EQ(::mkdir((d + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/dir/x 2 args: \nnext").c_str(), 0755), 0);
  std::ofstream(d + "/file") << "x";
  ASSERT_EQ(::symlink("dir", (d + "/link").c_str()), 0);
  struct Case {
    std::string path;
    bool owner;    // OwnerOf finds a directory (the last name's link not followed)
    bool mayHold;  // MayHoldNames (links followed)
  };
  const std::vector<Case> cases = {
      {d + "/dir", true, true},
      {d + "/dir/x 2 args: \nnext", true, true},
      {d + "/link", false, true},
      {d + "/link/x 2 args: \nnext", true, true},
      {d + "/file", false, false},
      {d + "/file/x", false, false},
      {d + "/missing", false, false},
      {d + "/missing/x\ny", false, false},
      {d + "/dir" + std::string(1, '\0') + "x", false, false},
      {"", false, false},
  };
  SystemDirectoryOwners owners;
  for (const Case& c : cases) {
    const std::optional<DirectoryOwner> o = owners.OwnerOf(c.path);
    EXPECT_EQ(o.has_value(), c.owner) << c.path;
    if (o) {
      EXPECT_EQ(o->uid, static_cast<int64_t>(::getuid())) << c.path;
    }
    EXPECT_EQ(owners.MayHoldNames(c.path), c.mayHold) << c.path;
  }
}

}  // namespace
}  // namespace mw
