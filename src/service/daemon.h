// The service: the daemon that follows the Exim log, with its start sequence, its answers
// to the signals (SIGHUP reloads, SIGTERM and SIGINT stop) and its orderly stop.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "config/app_config.h"
#include "log/logger.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/run_files.h"
#include "platform/signals.h"
#include "platform/systemd.h"
#include "service/journal_tap.h"

namespace mw {

struct GuardPolicy;

// Runs with the service's fixed paths. Each step below writes the records of its
// failure; a failed start step ends the start with exit status 1.
class Daemon {
 public:
  Daemon();
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the service, answers the signals until one asks for the stop, then stops
  // and ends the process with exit status 0. Returns only when the start fails, with
  // the exit status.
  int Run();

 private:
  // What the configuration of the start wires together, and the tasks' threads.
  struct Parts;

  // The start, in order. Those that can fail return false once they have said why.
  bool BlockSignals();  // before any thread exists, so every thread inherits the mask
  bool LockInstance();  // before anything the service writes is opened
  bool OpenServiceLog();
  void MirrorToJournal();
  bool LoadConfiguration();
  void Wire();
  void StartTasks();

  // The log task: opens the database and the log, then does what waits for the
  // database in order, then follows the log until the stop.
  void RunLogTask();
  void PruneOldRows();
  // Starts the actions' task when the database is open and some class has an action.
  void StartActionsWhenSet();
  // Loads and attaches the connection hook when direct_smtp_guard is set; whether it is
  // attached.
  bool StartGuard();
  void ReportUnknownGuardNames(const GuardPolicy& built);

  // After the start: returns the signal that asks for the stop.
  int AnswerSignals();
  void Reload();
  [[noreturn]] void Stop(int signal);

  SystemClock clock_;
  FileSystem& files_ = RealFileSystem();
  FdLogWriter stderr_writer_{2};
  Logger logger_{clock_, stderr_writer_};
  SystemdServiceManager manager_;
  std::optional<SignalReceiver> signals_;
  std::optional<InstanceLock> instance_;
  std::optional<NativeJournal> journal_;
  std::optional<JournalMirror> mirror_;
  // The configuration of the start stays alive for the life of the process (the log
  // monitor's start record reads it); a reload publishes a new one beside it.
  std::shared_ptr<const Config> initial_;
  std::string started_;  // Exim's form of the start time, for the state file
  std::unique_ptr<Parts> parts_;
  std::atomic<bool> database_open_{false};
};

// Runs the service (Daemon::Run).
int RunService();

}  // namespace mw
