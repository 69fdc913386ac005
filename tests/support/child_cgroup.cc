/*
 * Makes a cgroup below the one this process runs in, and builds the shell line that starts a
 * command there. When a step fails, the constructor keeps the reason and leaves dir() empty, so
 * check dir() before using Inside().
 */
#include "support/child_cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/connect_hook.h"

namespace mw::testing {

ChildCgroup::ChildCgroup(const std::string& name) {
  Result<std::string> root = DefaultCgroupRoot();
  if (!root.ok()) {
    why_ = root.error().text();
    return;
  }
  std::ifstream self("/proc/self/cgroup");
  std::string line, own;
  while (std::getline(self, line)) {
    // "0::/a/b" gives "/a/b".
    if (line.rfind("0::", 0) == 0) own = line.substr(3);
  }
  if (own.empty()) {
    why_ = "this process has no cgroup v2 path";
    return;
  }
  path_ = (own == "/" ? "" : own) + "/" + name;
  const std::string dir = root.value() + path_;
  ::rmdir(dir.c_str());
  if (::mkdir(dir.c_str(), 0755) != 0) {
    why_ = "mkdir " + dir + ": " + ErrnoText(errno);
    return;
  }
  // Set only once mkdir has worked, since the destructor removes whatever dir_ names.
  dir_ = dir;
}

ChildCgroup::~ChildCgroup() {
  if (dir_.empty()) return;
  // Its last process may still be exiting.
  for (int i = 0; i < 200 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildCgroup::Inside(const std::string& command) const {
  // exec keeps the pid just written to cgroup.procs.
  return "sh -c 'echo $$ > " + dir_ + "/cgroup.procs && exec " + command + "'";
}

}  // namespace mw::testing
