/*
 * Checks which certificate bundle path FindCaBundle names for different layouts of files,
 * directories and links. RootedFileSystem puts a temporary directory in front of each path looked
 * up, so the search makes real file system calls without reading the host's own bundles. The
 * prefix is added only inside that object, so results are compared with the plain, unprefixed
 * paths.
 */
#include "platform/ca_bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace mw {
namespace {

// The system's file system under a temporary root: what each distribution keeps at
// those paths is made there.
class RootedFileSystem final : public FileSystem {
 public:
  explicit RootedFileSystem(std::string root) : root_(std::move(root)) {}
  Result<FileInfo> Stat(const std::string& path) override {
    return RealFileSystem().Stat(root_ + path);
  }
  Result<std::unique_ptr<ReadableFile>> OpenRead(const std::string& path) override {
    return RealFileSystem().OpenRead(root_ + path);
  }
  // Joined as strings: the path operator / would drop root_ when the right side is absolute, as
  // these paths are.
  std::filesystem::path Real(std::string_view path) const { return root_ + std::string(path); }
  void PutFile(std::string_view path) {
    std::filesystem::create_directories(Real(path).parent_path());
    std::ofstream(Real(path)) << "-----BEGIN CERTIFICATE-----\n";
  }

 private:
  std::string root_;
};

// These names rest on positions in kCaBundlePaths; an entry inserted in front would shift them
// without a compile error.
constexpr std::string_view kDebian = kCaBundlePaths[0];
constexpr std::string_view kRhel = kCaBundlePaths[1];
constexpr std::string_view kSuse = kCaBundlePaths[2];

TEST(CaBundleTest, TheFirstBundleThatOpensAsAFileIsNamed) {
  struct Case {
    const char* what;
    std::vector<std::string_view> files;  // made as regular files
    std::vector<std::string_view> dirs;   // made as directories at a bundle's path
    std::string_view found;
  };
  const std::vector<Case> cases = {
      {"none: the TLS library's default", {}, {}, ""},
      {"Debian and Ubuntu", {kDebian}, {}, kDebian},
      {"the RHEL family", {kRhel}, {}, kRhel},
      {"SUSE", {kSuse}, {}, kSuse},
      {"Debian's before RHEL's where both are", {kRhel, kDebian}, {}, kDebian},
      {"a directory at Debian's path is passed over", {kRhel}, {kDebian}, kRhel},
      {"only directories", {}, {kDebian, kRhel, kSuse}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir{"mw-ca"};
    RootedFileSystem fs(dir.path());
    for (std::string_view f : c.files) fs.PutFile(f);
    // Makes the bundle's own path a directory, where PutFile makes only its parents.
    for (std::string_view d : c.dirs) std::filesystem::create_directories(fs.Real(d));
    EXPECT_EQ(FindCaBundle(fs), c.found);
  }
}

TEST(CaBundleTest, ALinkIsFollowedAndADanglingOneIsPassedOver) {
  // RHEL's /etc/pki/tls/certs/ca-bundle.crt is a link into /etc/pki/ca-trust.
  testing::TempDir dir{"mw-ca"};
  RootedFileSystem fs(dir.path());
  fs.PutFile("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem");
  std::filesystem::create_directories(fs.Real(kRhel).parent_path());
  // The kernel resolves link targets without adding root_, so the target must be the full path
  // under the temporary directory.
  std::filesystem::create_symlink(fs.Real("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"),
                                  fs.Real(kRhel));
  std::filesystem::create_directories(fs.Real(kDebian).parent_path());
  // The target is never created. This path comes before kRhel, so the search has to go on past a
  // dangling link.
  std::filesystem::create_symlink(fs.Real("/etc/ssl/certs/gone.pem"), fs.Real(kDebian));
  EXPECT_EQ(FindCaBundle(fs), kRhel);
  // Found again at each call: the bundle removed, none is named.
  std::filesystem::remove(fs.Real("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"));
  // The link at kRhel is still there but now dangles too.
  EXPECT_EQ(FindCaBundle(fs), "");
}

}  // namespace
}  // namespace mw
