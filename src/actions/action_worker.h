// The actions' task: one thread that reads the findings stored in the event database
// after the last row it handled, decides for each whether to act on its sender (see
// ActionPolicy), acts (hold, command, or only says what it would do in a dry run),
// writes what was done into the row's `action` column and logs one record.
//
// It works off the stored rows, never off the follower: an action that takes its time
// (a large queue, a slow command, each under a time limit) delays only later actions,
// never the reading of the Exim log, and memory stays bounded whatever the backlog
// (at most kBatch rows are read at a time).
//
// Every action needs the spool's proof (sender_hold.h: at least half of the finding's
// counted messages queued as the sender's); direct_smtp findings need none.
//
// How far it got is saved in the table alert_delivery under the name "actions" (as an
// alert channel's mark) after each row acted on and once per batch for rows without an
// action (so such rows cost no write of their own); a restart goes on with the rows
// stored while the service was down. The first start (no saved mark) begins after the
// rows already stored: rows stored before the actions were first configured are not acted on, and a
// start without any action forgets the mark (ForgetProgress). When the database is
// replaced under it (a backup restored, findings_db.h), it goes on in the new file and
// does not act twice on a row it acted on before.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actions/action_policy.h"
#include "analyzer/counted_messages.h"
#include "common/thread_annotations.h"
#include "config/app_config.h"
#include "config/defaults.h"
#include "log/logger.h"
#include "platform/accounts.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/executables.h"
#include "platform/file_system.h"
#include "store/action_column.h"
#include "store/stored_rows.h"

namespace mw {

// Actions per outcome since start, for metrics.
struct ActionCounts {
  int64_t held = 0;      // holds done (also when no message was left to freeze)
  int64_t commands = 0;  // commands that exited 0
  int64_t dryRuns = 0;   // dry-run decisions ("dry run: would ...")
  int64_t failed = 0;    // holds and commands that failed, timed out or exited non-zero
  int64_t skipped = 0;   // configured actions not taken (whitelisted, system account, ...)
  bool operator==(const ActionCounts&) const = default;
};

class ActionCounters {
 public:
  enum class Kind { kHeld, kCommand, kDryRun, kFailed, kSkipped };
  void Add(Kind kind);
  // Any thread.
  ActionCounts Get() const;

 private:
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> commands_{0};
  std::atomic<int64_t> dry_runs_{0};
  std::atomic<int64_t> failed_{0};
  std::atomic<int64_t> skipped_{0};
};

struct ActionWorkerOptions {
  std::string dbPath{kEventDbPath};
  // Exim's binary: the first of these that is executable, looked up at each hold.
  std::vector<std::string> eximCandidates = kEximBinaryCandidates;
  std::chrono::milliseconds commandTimeLimit{30'000};
  std::chrono::milliseconds eximTimeLimit{60'000};  // for each call of Exim
  // Pause between two looks at the table when nothing new was stored.
  std::chrono::milliseconds pollInterval{1000};
  // The sender counters, for the IDs counted after a finding until its hold runs (null:
  // a hold takes only the IDs stored with the row). Must outlive the worker.
  const CountedMessageSource* counted = nullptr;
  std::string host;  // the "host" of the document a command receives
};

class ActionWorker {
 public:
  static constexpr size_t kBatch = 100;

  // `config` returns the configuration in force (it may change with a reload); every
  // reference must outlive the worker.
  ActionWorker(std::function<std::shared_ptr<const Config>()> config, ProcessRunner& runner,
               Accounts& accounts, FileSystem& files, const Clock& clock, Logger& logger,
               ActionWorkerOptions options = {});
  ~ActionWorker();  // RequestStop, then waits for the task
  ActionWorker(const ActionWorker&) = delete;
  ActionWorker& operator=(const ActionWorker&) = delete;

  // Starts the task the first time it is called; later calls do nothing. Call it once
  // the event database exists. Any thread.
  void Start();
  // The task ends after the action in progress, if any. Returns at once. Any thread.
  void RequestStop();

  // Decides and acts on one stored row; returns the text for its action column, or
  // nullopt when its class has no action (the column stays NULL). Logs the record. A
  // hold, and the spool's proof of any action, take the row's finding.messages (the task
  // reads them from the database for each row whose class has an action). Called by the
  // task; public for tests.
  std::optional<std::string> Handle(const StoredFinding& row, const Config& config);

  // Any thread.
  ActionCounts Counts() const { return counters_.Get(); }

  // Forgets the saved progress in the database at `dbPath` (for a start with no action
  // configured: the next task starts after the rows stored by then). Nothing when there
  // is none or the database cannot be written.
  static void ForgetProgress(const std::string& dbPath);

 private:
  void run();
  std::string hold(const ActionSubject& subject, const Finding& finding, bool dry_run,
                   ActionCounters::Kind& kind);
  std::string command(const ActionSubject& subject, const StoredFinding& row, const Config& config,
                      ActionCounters::Kind& kind);
  // Exim's binary, the first executable of options_.eximCandidates. Errors: "no Exim
  // binary at <candidates>".
  Result<std::string> exim() const;
  // The IDs a hold or the proof reads: the row's, then those counted after them.
  std::vector<std::string> candidates(const ActionSubject& subject, const Finding& finding) const;
  // Waits for `d` or a stop request; false when stopping.
  bool pause(std::chrono::milliseconds d);

  std::function<std::shared_ptr<const Config>()> config_;
  ProcessRunner& runner_;
  FileSystem& files_;  // the database file is opened through it
  Logger& logger_;
  const ActionWorkerOptions options_;
  ActionPolicy policy_;  // used only by the task (or a test calling Handle)
  ActionCounters counters_;

  Mutex mu_;
  std::condition_variable_any wake_;
  bool stopping_ MW_GUARDED_BY(mu_) = false;
  std::once_flag started_;
  std::thread task_;
};

}  // namespace mw
