/*
 * Starts the binary under test in a child process with its own mount namespace, where directories
 * of a temporary tree take the place of /opt, /var/log and /run, while the test works on the same
 * files through their host paths. Spawn does the fork, mounts and exec for both uses: Start keeps
 * the pid in pid_ for the long-running service, and Run waits for a command of its own without
 * touching that state. Running, WaitExit and Kill reap the service and put its result into
 * status_. The waiting methods poll the log, the database or the process until a deadline.
 */
#include "support/service_sandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/db_rows.h"

#ifndef MW_BINARY_PATH
#define MW_BINARY_PATH ""
#endif

namespace mw::testing {

namespace {

using namespace std::chrono_literals;

std::string ReadFileOrEmpty(const std::string& path) {
  // A missing file reads as empty, so WaitForLog can poll before the service has created its log.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write failed");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// In the child between fork and exec: only system calls, no allocation.
[[noreturn]] void Die(const char* what) {
  // Status 127 marks a failed set-up, with the reason on stderr. _exit skips the exit handlers and
  // buffered output that fork copied from the test process.
  const char prefix[] = "sandbox: ";
  (void)!::write(2, prefix, sizeof prefix - 1);
  (void)!::write(2, what, strlen(what));
  (void)!::write(2, "\n", 1);
  ::_exit(127);
}

}  // namespace

std::string E2ESkipReason() {
  if (::geteuid() != 0) return "end-to-end tests need root (private mount and network namespaces)";
  if (std::string(MW_BINARY_PATH).empty()) return "mailwarden binary path unknown";
  return "";
}

int CountOf(std::string_view haystack, std::string_view needle) {
  // An empty needle would match at the same place forever. Matches do not overlap: "aa" occurs
  // twice in "aaaa".
  if (needle.empty()) return 0;
  int n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

int Sh(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1) return -1;
  // A shell killed by signal 9 gives 137 here, where Run and WaitExit would give -9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ServiceSandbox::ServiceSandbox() : dir_("mw-e2e"), root_(dir_.path()) {
  opt_dir_ = root_ + "/opt";
  varlog_dir_ = root_ + "/varlog";
  run_dir_ = root_ + "/run";
  std::filesystem::create_directory(opt_dir_);
  std::filesystem::create_directory(varlog_dir_);
  std::filesystem::create_directory(run_dir_);
}

ServiceSandbox::~ServiceSandbox() { Kill(); }

std::string ServiceSandbox::ServiceLogPath() const {
  return opt_dir_ + "/mailwarden/logs/mwdosm.log";
}
std::string ServiceSandbox::ConfigPath() const {
  return opt_dir_ + "/mailwarden/app/data/daz_conf.json";
}
std::string ServiceSandbox::EventDbPath() const {
  return opt_dir_ + "/mailwarden/app/data/daz_events.db";
}
std::string ServiceSandbox::EximLogPath() const { return varlog_dir_ + "/exim_mainlog"; }

void ServiceSandbox::MakeServiceDirs() {
  std::filesystem::create_directories(opt_dir_ + "/mailwarden/logs");
  std::filesystem::create_directories(opt_dir_ + "/mailwarden/app/data");
}

void ServiceSandbox::WriteConfig(std::string_view json) {
  // The directory must exist already, for example from MakeServiceDirs, because ofstream creates
  // only the file.
  std::ofstream f(ConfigPath(), std::ios::binary | std::ios::trunc);
  f << json;
}

void ServiceSandbox::AppendEximLog(std::string_view text) {
  int fd = ::open(EximLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) throw std::runtime_error("cannot open " + EximLogPath());
  WriteAll(fd, text);
  ::close(fd);
}

pid_t ServiceSandbox::Spawn(const SandboxOptions& options, const std::string& out_path,
                            const std::string& err_path) const {
  // Everything the child needs is prepared before fork: after it, no allocation.
  const std::string binary = MW_BINARY_PATH;
  const std::string netns_path = options.netns.empty() ? "" : "/var/run/netns/" + options.netns;
  const bool drop_net_raw = options.drop_net_raw;
  const std::vector<std::pair<std::string, std::string>> binds = options.binds;
  std::vector<std::string> args = {binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // argv and envp point into the strings of args and env_text, so those vectors must not change
  // once the pointers are taken.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // Not systemd's: a test run from a unit (a CI job) must not pass the unit's own on.
    if (std::string_view(*e).starts_with("NOTIFY_SOCKET=") ||
        std::string_view(*e).starts_with("INVOCATION_ID=")) {
      continue;
    }
    env_text.emplace_back(*e);
  }
  if (!options.notify_socket.empty()) env_text.push_back("NOTIFY_SOCKET=" + options.notify_socket);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opened before the mounts, while the host paths are still in view; the descriptors stay valid
    // afterwards.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) Die("open output files");
    if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) Die("dup2");
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (!netns_path.empty()) {
      // This has to precede the bind on /run: where /var/run is a link to /run, the namespace's
      // file would be hidden after it.
      int ns = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) Die("setns");
    }
    if (::unshare(CLONE_NEWNS) != 0) Die("unshare(CLONE_NEWNS)");
    // Without this, mounts made below a shared / would spread to the host's namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
    // Recursive, so that a file system a test mounted below it (a small tmpfs) comes along.
    if (::mount(opt_dir_.c_str(), "/opt", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      Die("bind /opt");
    }
    if (::mount(varlog_dir_.c_str(), "/var/log", nullptr, MS_BIND, nullptr) != 0) {
      Die("bind /var/log");
    }
    if (::mount(run_dir_.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) Die("bind /run");
    // Coming after the three mounts, a target under /opt, /var/log or /run lands in the test's
    // directories. It must exist there, as a bind mount does not create it.
    for (const auto& [source, target] : binds) {
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) Die("bind");
    }
    if (drop_net_raw) {
      // Out of the bounding set, root's permitted set after exec lacks it as well.
      if (::prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0) Die("drop CAP_NET_RAW");
    }
    ::execve(argv[0], argv.data(), envp.data());
    Die("execve");
  }
  return pid;
}

void ServiceSandbox::Start(const SandboxOptions& options) {
  // pid_ stays set after the service has exited until Running, WaitExit or Kill reaps it, so one
  // of them has to come before a restart.
  if (pid_ > 0) throw std::runtime_error("service already started");
  status_.reset();
  pid_ = Spawn(options, root_ + "/stdout", root_ + "/stderr");
}

void ServiceSandbox::Signal(int signal) {
  // The guard matters: pid_ is -1 with no service, and kill with -1 would signal every process
  // that the caller may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

CommandRun ServiceSandbox::Run(const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout) const {
  static std::atomic<int> serial{0};
  const std::string tag = std::to_string(serial++);
  const std::string out_path = root_ + "/run-out-" + tag;
  const std::string err_path = root_ + "/run-err-" + tag;
  SandboxOptions options;
  options.args = args;
  pid_t pid = Spawn(options, out_path, err_path);
  CommandRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // Outside both other ranges: exit statuses are 0 to 255, and a signal gives a small negative
      // number such as -15.
      run.status = -1000;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  run.out = ReadFileOrEmpty(out_path);
  run.err = ReadFileOrEmpty(err_path);
  return run;
}

bool ServiceSandbox::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    // A child can be reaped once only, so its status is kept for later WaitExit calls, and pid_ is
    // cleared because the system may reuse the number.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    pid_ = -1;
  }
  return false;
}

std::optional<int> ServiceSandbox::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  // Empty when nothing was started; after an earlier reaping it is the saved status.
  return status_;
}

void ServiceSandbox::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // A service that had already ended keeps its own status: SIGKILL does nothing to a zombie, and
  // waitpid returns the real result.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  pid_ = -1;
}

std::string ServiceSandbox::ServiceLog() const { return ReadFileOrEmpty(ServiceLogPath()); }
std::string ServiceSandbox::Stdout() const { return ReadFileOrEmpty(root_ + "/stdout"); }
std::string ServiceSandbox::Stderr() const { return ReadFileOrEmpty(root_ + "/stderr"); }

bool ServiceSandbox::WaitForLog(std::string_view needle, std::chrono::milliseconds timeout,
                                int count) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole log is counted afresh in each round, earlier occurrences included: to wait for a
  // second one, pass 2.
  while (CountOf(ServiceLog(), needle) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

ServiceSandbox::Rows ServiceSandbox::Query(const std::string& sql) const {
  Result<Rows> rows = QueryRows(EventDbPath(), sql);
  // A failed query looks the same as one with no rows, which lets WaitForRows poll until the
  // database and table exist.
  return rows.ok() ? std::move(rows).value() : Rows();
}

bool ServiceSandbox::WaitForRows(int n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    Rows r = Query("SELECT count(*) FROM emailreports");
    if (!r.empty() && std::stoi(r[0][0]) >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace mw::testing
