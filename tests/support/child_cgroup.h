// A child cgroup v2 directory of the test's own cgroup (never the hierarchy's root), for
// tests that attach the connection hook. Removed on destruction.
#pragma once

#include <string>

namespace mw::testing {

class ChildCgroup {
 public:
  explicit ChildCgroup(const std::string& name);
  ~ChildCgroup();
  ChildCgroup(const ChildCgroup&) = delete;
  ChildCgroup& operator=(const ChildCgroup&) = delete;

  // Empty when it could not be made; then why() says why.
  const std::string& dir() const { return dir_; }
  const std::string& why() const { return why_; }
  // Its path as /proc/<pid>/cgroup writes it ("/mw-...").
  const std::string& path() const { return path_; }
  // "echo $$ > DIR/cgroup.procs && exec COMMAND": a shell line that runs COMMAND inside.
  std::string Inside(const std::string& command) const;

 private:
  std::string dir_, why_, path_;
};

}  // namespace mw::testing
