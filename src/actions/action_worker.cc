#include "actions/action_worker.h"

#include <utility>

#include "actions/exim_queue.h"
#include "actions/sender_hold.h"
#include "report/finding_json.h"
#include "store/findings_db.h"

namespace mw {
namespace {

std::string Messages(size_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

}  // namespace

void ActionCounters::Add(Kind kind) {
  switch (kind) {
    case Kind::kHeld:
      held_.fetch_add(1, std::memory_order_relaxed);
      break;
    case Kind::kCommand:
      commands_.fetch_add(1, std::memory_order_relaxed);
      break;
    case Kind::kDryRun:
      dry_runs_.fetch_add(1, std::memory_order_relaxed);
      break;
    case Kind::kFailed:
      failed_.fetch_add(1, std::memory_order_relaxed);
      break;
    case Kind::kSkipped:
      skipped_.fetch_add(1, std::memory_order_relaxed);
      break;
  }
}

ActionCounts ActionCounters::Get() const {
  return ActionCounts{.held = held_.load(std::memory_order_relaxed),
                      .commands = commands_.load(std::memory_order_relaxed),
                      .dryRuns = dry_runs_.load(std::memory_order_relaxed),
                      .failed = failed_.load(std::memory_order_relaxed),
                      .skipped = skipped_.load(std::memory_order_relaxed)};
}

ActionWorker::ActionWorker(std::function<std::shared_ptr<const Config>()> config,
                           ProcessRunner& runner, Accounts& accounts, FileSystem& files,
                           const Clock& clock, Logger& logger, ActionWorkerOptions options)
    : config_(std::move(config)),
      runner_(runner),
      files_(files),
      logger_(logger),
      options_(std::move(options)),
      policy_(clock, accounts) {}

ActionWorker::~ActionWorker() {
  RequestStop();
  if (task_.joinable()) task_.join();
}

void ActionWorker::Start() {
  std::call_once(started_, [this] { task_ = std::thread([this] { run(); }); });
}

void ActionWorker::RequestStop() {
  MutexLock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
}

bool ActionWorker::pause(std::chrono::milliseconds d) {
  MutexLock lock(mu_);
  wake_.wait_for(lock, d, [this]() MW_REQUIRES(mu_) { return stopping_; });
  return !stopping_;
}

Result<std::string> ActionWorker::exim() const {
  if (std::optional<std::string> exim = FindExecutable(options_.eximCandidates)) return *exim;
  std::string tried;
  for (const std::string& c : options_.eximCandidates) {
    tried.append(tried.empty() ? "" : ", ").append(c);
  }
  return Error("no Exim binary at " + tried);
}

std::vector<std::string> ActionWorker::candidates(const ActionSubject& subject,
                                                  const Finding& finding) const {
  // What the counter had counted when the finding was made, and what it counted since:
  // a hold is for a flood that goes on, and those messages are the likeliest to be still
  // queued. Each is confirmed in its spool header all the same.
  std::vector<std::string> ids = finding.messages;
  if (options_.counted != nullptr && !ids.empty()) {
    std::vector<std::string> later = options_.counted->CountedAfter(
        subject.kind, subject.counter.empty() ? subject.who : subject.counter, ids.back());
    ids.insert(ids.end(), later.begin(), later.end());
  }
  return ids;
}

std::string ActionWorker::hold(const ActionSubject& subject, const Finding& finding, bool dry_run,
                               ActionCounters::Kind& kind) {
  kind = ActionCounters::Kind::kFailed;
  Result<std::string> binary = exim();
  if (!binary.ok()) return "hold failed: " + binary.error().text();
  EximQueue queue(runner_, binary.value(), options_.eximTimeLimit);
  Result<HoldReport> done =
      HoldCountedMessages(queue, subject, candidates(subject, finding), dry_run);
  if (!done.ok()) return "hold failed: " + done.error().text();
  if (done.value().selected == 0 || !SpoolProves(done.value())) {
    kind = ActionCounters::Kind::kSkipped;
    return "skipped: " + NothingToHold(done.value());
  }
  if (dry_run) {
    kind = ActionCounters::Kind::kDryRun;
    return "dry run: would hold " + Messages(done.value().selected);
  }
  kind = ActionCounters::Kind::kHeld;
  return "held " + Messages(done.value().frozen);
}

std::string ActionWorker::command(const ActionSubject& subject, const StoredFinding& row,
                                  const Config& config, ActionCounters::Kind& kind) {
  kind = ActionCounters::Kind::kFailed;
  if (config.actions.command.empty()) return "command failed: no command configured";
  if (NeedsSpoolProof(subject.kind)) {
    // The same proof as a hold's, read without freezing anything.
    Result<std::string> binary = exim();
    if (!binary.ok()) return "command failed: " + binary.error().text();
    EximQueue queue(runner_, binary.value(), options_.eximTimeLimit);
    Result<HoldReport> proof =
        HoldCountedMessages(queue, subject, candidates(subject, row.finding), /*dry_run=*/true);
    if (!proof.ok()) return "command failed: " + proof.error().text();
    if (!SpoolProves(proof.value())) {
      kind = ActionCounters::Kind::kSkipped;
      return "skipped: " + NothingToHold(proof.value());
    }
  }
  if (config.actions.dryRun) {
    kind = ActionCounters::Kind::kDryRun;
    return "dry run: would run command";
  }
  ChildRequest request;
  request.argv = config.actions.command;
  request.input = JsonText(FindingJson(row, options_.host));
  request.timeLimit = options_.commandTimeLimit;
  Result<ChildOutcome> ran = runner_.Run(request);
  if (!ran.ok()) return "command failed: " + ran.error().text();
  const ChildOutcome& o = ran.value();
  if (o.timedOut) return "command timed out";
  if (!o.exited) return "command killed by signal " + std::to_string(o.signal);
  if (o.exitCode == 0) kind = ActionCounters::Kind::kCommand;
  return "command exit " + std::to_string(o.exitCode);
}

std::optional<std::string> ActionWorker::Handle(const StoredFinding& row, const Config& config) {
  const FindingKind kind = row.finding.kind;
  if (ConfiguredAction(config.actions, kind) == ActionKind::kNone) return std::nullopt;
  const std::string label = std::string(FindingKindName(kind));

  Result<ActionSubject> subject = SubjectOf(row.finding);
  if (!subject.ok()) {
    counters_.Add(ActionCounters::Kind::kSkipped);
    logger_.Printf(Severity::kNotice, "Action skipped on {} {} (row {}): {}", label,
                   row.finding.sender, row.id, subject.error().text());
    return "skipped: " + subject.error().text();
  }
  const ActionSubject& s = subject.value();
  const ActionDecision decision = policy_.Decide(s, config);
  if (decision.action == ActionKind::kNone) {
    counters_.Add(ActionCounters::Kind::kSkipped);
    logger_.Printf("Action skipped on {} {} (row {}): {}", label, s.who, row.id, decision.skipped);
    return "skipped: " + decision.skipped;
  }

  ActionCounters::Kind outcome = ActionCounters::Kind::kFailed;
  const std::string text = decision.action == ActionKind::kHold
                               ? hold(s, row.finding, config.actions.dryRun, outcome)
                               : command(s, row, config, outcome);
  counters_.Add(outcome);
  if (outcome == ActionCounters::Kind::kSkipped) {
    logger_.Printf("Action skipped on {} {} (row {}): {}", label, s.who, row.id,
                   std::string_view(text).substr(std::string_view("skipped: ").size()));
  } else if (outcome == ActionCounters::Kind::kFailed) {
    logger_.Printf(Severity::kError, "Action failed on {} {} (row {}): {}", label, s.who, row.id,
                   text);
  } else {
    logger_.Printf(Severity::kNotice, "Action on {} {} (row {}): {}", label, s.who, row.id, text);
  }
  return text;
}

void ActionWorker::run() {
  // The actions' progress is saved like an alert channel's, under this name, in the
  // database it belongs to (findings_db.h tells a replaced file).
  static constexpr const char* kMarkName = "actions";
  FindingsDb db(options_.dbPath, files_);
  ReadProgress progress;
  std::unique_ptr<ActionColumn> column;
  uint64_t column_of = 0;       // db.generation() the column was opened at
  std::optional<int64_t> last;  // the last row handled
  bool failing = false;         // one record per run of database errors
  bool save_failing = false;
  const auto fail = [&](const std::string& what, const Error& e) {
    if (!failing) {
      logger_.Printf(Severity::kError, "[Actions] {}: {}; trying again", what, e.text());
    }
    failing = true;
    db.Close();
    column.reset();
  };
  // Where to go on in the database as it is now: its saved mark, else `start` (saved).
  const auto take_up = [&](int64_t start) -> Status {
    Result<ChannelMark> m = db.marks().Load(kMarkName);
    if (!m.ok()) return m.error();
    const int64_t from = m.value().known ? m.value().mark : start;
    if (!m.value().known) {
      if (Status s = db.marks().Save(kMarkName, from, {}); !s.ok()) return s;
    }
    if (Status s = progress.Anchor(db, from); !s.ok()) return s;
    last = from;
    return OkStatus();
  };
  while (true) {
    {
      MutexLock lock(mu_);
      if (stopping_) return;
    }
    if (Status s = db.Follow(); !s.ok()) {
      fail("Cannot open the event database", s.error());
      if (!pause(options_.pollInterval * 5)) return;
      continue;
    }
    if (!column || column_of != db.generation()) {
      Result<std::unique_ptr<ActionColumn>> c = ActionColumn::Open(options_.dbPath);
      if (!c.ok()) {
        fail("Cannot open the event database", c.error());
        if (!pause(options_.pollInterval * 5)) return;
        continue;
      }
      column = std::move(c).value();
      column_of = db.generation();
    }
    Status ready = OkStatus();
    if (!last) {
      // The first start acts on the rows stored from now on; a later one goes on where
      // the saved mark says, so rows stored while the service was down are acted on.
      Result<int64_t> top = db.rows().LastId();
      ready = top.ok() ? take_up(top.value()) : Status(top.error());
      if (ready.ok()) logger_.Printf("[Actions] Acting on findings stored after row {}", *last);
    } else {
      Result<bool> same = progress.Unchanged(db);
      if (!same.ok()) {
        ready = same.error();
      } else if (!same.value()) {
        Result<int64_t> start = db.StartInReplacement();
        ready = start.ok() ? take_up(start.value()) : Status(start.error());
        if (ready.ok()) {
          logger_.Printf(
              Severity::kNotice,
              "[Actions] Event database {} was replaced: acting on findings stored after row {} "
              "of the new file",
              options_.dbPath, *last);
        }
      }
    }
    if (!ready.ok()) {
      fail("Cannot read the event database", ready.error());
      if (!pause(options_.pollInterval * 5)) return;
      continue;
    }
    Result<std::vector<StoredFinding>> batch = db.rows().RowsAfter(*last, kBatch);
    if (!batch.ok()) {
      fail("Cannot read the event database", batch.error());
      if (!pause(options_.pollInterval * 5)) return;
      continue;
    }
    failing = false;
    bool unread = false;  // a row's message IDs could not be read
    // The mark is saved after each row acted on (a restart must not act twice) and once
    // at the end of the batch for the rows with nothing to do: a row costs a write
    // transaction only when something was done, so a flood of rows without an action
    // (forged directory lines, say) is read through at the speed of the reads and never
    // waits behind the store's writer for a write of its own.
    int64_t saved = *last;
    const auto save_mark = [&] {
      if (saved == *last) return;
      if (Status s = db.marks().Save(kMarkName, *last, {}); !s.ok()) {
        if (!save_failing) {
          logger_.Printf(Severity::kWarning,
                         "[Actions] Could not save how far the findings were acted on: {}",
                         s.error().text());
        }
        save_failing = true;
        return;
      }
      save_failing = false;
      saved = *last;
    };
    for (StoredFinding& row : batch.value()) {
      const std::shared_ptr<const Config> config = config_();
      const ActionKind configured = ConfiguredAction(config->actions, row.finding.kind);
      if (configured != ActionKind::kNone && NeedsSpoolProof(row.finding.kind)) {
        Result<std::vector<std::string>> ids = db.rows().MessagesOf(row.id);
        if (!ids.ok()) {
          // The row is tried again with the next batch.
          fail("Cannot read the event database", ids.error());
          unread = true;
          break;
        }
        row.finding.messages = std::move(ids).value();
      }
      progress.Read(row);
      bool acted = false;
      // A row acted on before, held again by a restored backup, is not acted on twice.
      if (!progress.WasHanded(row)) {
        if (std::optional<std::string> text = Handle(row, *config)) {
          acted = true;
          if (Status s = column->SetAction(row.id, *text); !s.ok()) {
            logger_.Printf(Severity::kWarning, "[Actions] Could not write the action of row {}: {}",
                           row.id, s.error().text());
          }
        }
        progress.Handed(row);
      }
      last = row.id;
      if (acted) save_mark();
      MutexLock lock(mu_);
      if (stopping_) break;
    }
    if (column) save_mark();
    {
      MutexLock lock(mu_);
      if (stopping_) return;
    }
    if (unread && !pause(options_.pollInterval * 5)) return;
    if (!unread && batch.value().size() < kBatch && !pause(options_.pollInterval)) return;
  }
}

void ActionWorker::ForgetProgress(const std::string& dbPath) { ForgetMark(dbPath, "actions"); }

}  // namespace mw
