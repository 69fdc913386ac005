// A fresh directory under the system's temporary directory, removed with everything in
// it when the object goes.
#pragma once

#include <string>

namespace mw::testing {

class TempDir {
 public:
  // `prefix` names the directory: <tmp>/<prefix>-XXXXXX. Aborts the test run when no
  // directory can be made.
  explicit TempDir(const std::string& prefix = "mw-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace mw::testing
