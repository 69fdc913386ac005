// End-to-end harness: runs the real mailwarden binary as root in a private mount
// namespace in which /opt, /var/log and /run are test-owned directories, so the service
// finds its fixed paths (/opt/mailwarden/..., /var/log/exim_mainlog, /run/mailwarden)
// there and the host's own /opt, /var/log and /run are never touched. Optionally the service runs
// inside a network namespace that the test made, and without CAP_NET_RAW.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/db_rows.h"
#include "support/temp_dir.h"

namespace mw::testing {

// Empty when end-to-end tests can run here; otherwise why not.
std::string E2ESkipReason();

#define MW_SKIP_UNLESS_E2E()                                                    \
  do {                                                                          \
    if (std::string reason = ::mw::testing::E2ESkipReason(); !reason.empty()) { \
      GTEST_SKIP() << reason;                                                   \
    }                                                                           \
  } while (0)

struct SandboxOptions {
  std::string netns;                // run inside /var/run/netns/<netns> when set
  bool drop_net_raw = false;        // remove CAP_NET_RAW from the service's capability sets
  std::vector<std::string> args{};  // command-line arguments (none: the service)
  std::string notify_socket{};      // NOTIFY_SOCKET for the process, when set
  // Files or directories bound over paths inside the sandbox (host path, path inside).
  std::vector<std::pair<std::string, std::string>> binds{};
};

// A command run to its end in the sandbox.
struct CommandRun {
  int status = -1;  // exit status (-signal when killed, -1000 when it did not end in time)
  std::string out;
  std::string err;
};

class ServiceSandbox {
 public:
  using Rows = testing::Rows;

  ServiceSandbox();   // fresh, empty directories; nothing runs yet
  ~ServiceSandbox();  // kills the service if it still runs; the directories go with dir_
  ServiceSandbox(const ServiceSandbox&) = delete;
  ServiceSandbox& operator=(const ServiceSandbox&) = delete;

  // Host paths of what the service sees as /opt and /var/log.
  const std::string& OptDir() const { return opt_dir_; }
  const std::string& VarLogDir() const { return varlog_dir_; }
  const std::string& RunDir() const { return run_dir_; }  // what the service sees as /run
  std::string ServiceLogPath() const;                     // /opt/mailwarden/logs/mwdosm.log
  std::string ConfigPath() const;                         // /opt/mailwarden/app/data/daz_conf.json
  std::string EventDbPath() const;                        // /opt/mailwarden/app/data/daz_events.db
  std::string EximLogPath() const;                        // /var/log/exim_mainlog

  // Creates /opt/mailwarden/logs and /opt/mailwarden/app/data.
  void MakeServiceDirs();
  void WriteConfig(std::string_view json);
  // Appends to /var/log/exim_mainlog with one write, creating the file when missing.
  void AppendEximLog(std::string_view text);

  // Starts the service. Standard output and error go to files read by Stdout()/Stderr().
  void Start(const SandboxOptions& options = {});
  pid_t pid() const { return pid_; }
  bool Running();
  // The exit status once the service has exited within `timeout` (-signal when killed).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Kills the service (SIGKILL) and reaps it.
  void Kill();
  // Sends `signal` to the service.
  void Signal(int signal);

  // Runs the binary with `args` in the same directories (beside a running service, if
  // any) and waits up to `timeout` for it to end; one that has not ended by then is
  // killed.
  CommandRun Run(const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::string ServiceLog() const;
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until `needle` occurs at least `count` times in the service log.
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout, int count = 1) const;

  // Runs a query on the event database (read-only); NULL is given as "NULL". No rows
  // when the database cannot be read (yet).
  Rows Query(const std::string& sql) const;
  // Waits until "SELECT count(*) FROM emailreports" reaches `n`.
  bool WaitForRows(int n, std::chrono::milliseconds timeout) const;

 private:
  // Forks and execs the binary in the sandbox's namespaces; output goes to the paths.
  pid_t Spawn(const SandboxOptions& options, const std::string& out_path,
              const std::string& err_path) const;

  TempDir dir_;  // removed after the destructor has killed the service
  std::string root_;
  std::string opt_dir_;
  std::string varlog_dir_;
  std::string run_dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Occurrences of `needle` in `haystack`.
int CountOf(std::string_view haystack, std::string_view needle);
// Runs a shell command; returns its exit status.
int Sh(const std::string& command);

}  // namespace mw::testing
