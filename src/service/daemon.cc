#include "service/daemon.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "actions/action_worker.h"
#include "alerts/alert_service.h"
#include "alerts/channels.h"
#include "analyzer/finding_rate_limit.h"
#include "analyzer/sender_rules.h"
#include "common/thread_annotations.h"
#include "config/config_check.h"
#include "config/defaults.h"
#include "config/load_config.h"
#include "eximhelper/helper_runner.h"
#include "maillog/line_parser.h"
#include "maillog/log_paced_clock.h"
#include "platform/accounts.h"
#include "platform/child_process.h"
#include "platform/connect_hook.h"
#include "platform/directory_owners.h"
#include "platform/executables.h"
#include "platform/file_system.h"
#include "platform/host_name.h"
#include "platform/http_server.h"
#include "platform/net_platform.h"
#include "service/guard_policy.h"
#include "service/housekeeping.h"
#include "service/log_monitor.h"
#include "service/metrics_exposition.h"
#include "service/metrics_listener.h"
#include "service/outcome_metrics.h"
#include "service/service_state.h"
#include "store/event_store.h"
#include "trafficcheck/connect_guard.h"
#include "trafficcheck/packet_monitor.h"

namespace mw {
namespace {

// The system's packet sockets, remembering the interfaces whose socket opened (for the
// state file).
class RecordingPacketSockets final : public PacketSockets {
 public:
  explicit RecordingPacketSockets(PacketSockets& next) : next_(next) {}
  Result<std::unique_ptr<PacketSocket>> Open(const NetInterface& nif,
                                             std::span<const BpfInstruction> filter) override {
    Result<std::unique_ptr<PacketSocket>> s = next_.Open(nif, filter);
    if (s.ok()) {
      MutexLock lock(mu_);
      names_.push_back(nif.name);
    }
    return s;
  }
  std::vector<std::string> Names() const {
    MutexLock lock(mu_);
    return names_;
  }

 private:
  PacketSockets& next_;
  mutable Mutex mu_;
  std::vector<std::string> names_ MW_GUARDED_BY(mu_);
};

std::string SystemdStatus(const ServiceState& s) {
  return "STATUS=Following " + s.logPath + ": " + std::to_string(s.findings) +
         " findings since start, " + std::to_string(s.senders) + " senders tracked";
}

EventStoreOptions StoreOptions(ServiceMetrics& metrics) {
  EventStoreOptions options;
  options.metrics = &metrics;
  return options;
}

PacketInspector::Options Inspection(const Config& config, ServiceMetrics& metrics) {
  PacketInspector::Options options;
  options.ports = config.directSmtpPorts;
  options.metrics = &metrics;
  return options;
}

ActionWorkerOptions ActionOptions(const std::string& host, const SenderRules& rules) {
  ActionWorkerOptions options;
  options.host = host;
  options.counted = &rules;
  return options;
}

}  // namespace

// Everything below lives for the life of the process, wired in this order.
struct Daemon::Parts {
  Parts(Daemon& d, const Config& initial)
      : events(d.logger_, d.clock_, StoreOptions(metrics)),
        tap(events, d.journal_->available() ? &*d.journal_ : nullptr, d.clock_),
        paced_clock(d.clock_),
        limit(tap, paced_clock, d.logger_),
        rules(d.initial_, paced_clock, d.logger_, limit),
        domain_owners(d.files_, d.clock_, d.logger_),
        pipeline(LinePipelineParts{.clock = paced_clock,
                                   .rules = rules,
                                   .logger = d.logger_,
                                   .maxRecords = static_cast<size_t>(initial.maxTrackedMessages),
                                   .parser = ParserParts{.owners = &directory_owners,
                                                         .findings = &limit,
                                                         .lookupClock = &d.clock_},
                                   .limit = &limit}),
        net(system_net.get()),
        sockets(net.sockets),
        packet_monitor(
            d.logger_, limit, d.clock_,
            NetPlatform{net.interfaces, sockets, net.proc, net.users, net.diag, net.processes},
            Inspection(initial, metrics)),
        guard(d.logger_, limit, d.clock_, ConnectGuardPlatform{hooks, net.users, net.processes}),
        host(LocalHostName()),
        exim_runner(processes, StartedAsSystemdUnit(), kEximBinaryCandidates, kSendmailPath),
        actions([this] { return rules.CurrentConfig(); }, exim_runner, accounts, d.files_, d.clock_,
                d.logger_, ActionOptions(host, rules)),
        alerts(initial.alerts, std::string(kEventDbPath), host, d.files_, d.clock_, d.logger_,
               exim_runner),
        log_monitor(initial, d.logger_, events, pipeline, MonitorOptions(d)),
        publisher(d.clock_, d.logger_, [this, &d] { return State(d); }) {
    tap.SetMetrics(&metrics);
    rules.SetMetrics(&metrics);
    // Read once now, so the start says which map is in use; the log task refreshes it.
    domain_owners.Refresh(initial.accountMap);
    rules.SetDomainOwners(&domain_owners);
    publisher.SetOnWrite([&d](const ServiceState& s) {
      if (!s.logPath.empty()) d.manager_.Notify(SystemdStatus(s));
    });
  }

  LogMonitorOptions MonitorOptions(Daemon& d) {
    LogMonitorOptions options;
    options.metrics = &metrics;
    options.clock = &d.clock_;
    options.files = &d.files_;
    options.pacedClock = &paced_clock;
    return options;
  }

  // The housekeeping sweep of the tables (without the database's retention).
  void Sweep() { pipeline.Sweep(); }

  ServiceState State(const Daemon& d) const {
    const std::shared_ptr<const Config> config = rules.CurrentConfig();
    return ServiceState{.pid = ::getpid(),
                        .started = d.started_,
                        .logPath = log_monitor.LogPath(),
                        .offset = log_monitor.Offset(),
                        .senders = static_cast<int64_t>(rules.SenderCount()),
                        .messages = static_cast<int64_t>(pipeline.parser().TransactionCount()),
                        .lastFinding = tap.LastFindingTime(),
                        .findings = tap.FindingCount(),
                        .hourlyThreshold = config->hourlyThreshold,
                        .minuteThreshold = config->minuteThreshold,
                        .packetMonitor = d.initial_->packetMonitor,
                        .capturing = sockets.Names()};
  }

  ServiceMetrics metrics;
  EventStore events;
  FindingTap tap;
  // Counting runs on the log's own time while the follower is behind Exim.
  LogPacedClock paced_clock;
  // Every producer's findings pass it: a flood of one sender, or of a class whose key
  // its customer chooses, becomes a few rows and a count. Its periods run on the log's
  // time, as the counting does, so a catch-up folds as a replay of the same lines does.
  FindingRateLimit limit;
  SenderRules rules;
  DomainOwnerSource domain_owners;  // used on the log task only, through the rules
  SystemDirectoryOwners directory_owners;
  // The line path: forged-line stage, parser, the sweeps on the log's time.
  LinePipeline pipeline;
  // Interfaces, packet sockets, socket diagnostics, /proc, user database.
  SystemNetPlatform system_net;
  const NetPlatform net;
  RecordingPacketSockets sockets;
  PacketMonitor packet_monitor;
  // The connection hook (direct_smtp_guard), loaded at start when set; where it cannot
  // load, the packet monitor runs instead.
  SystemConnectHooks hooks;
  ConnectGuard guard;
  SystemProcessRunner processes;
  SystemAccounts accounts;
  const std::string host;
  // Under the unit, Exim's queue commands and alert mail go to the Exim helper: the
  // unit's system-call filter keeps Exim from switching users here.
  EximHelperRunner exim_runner;
  // Automatic actions: their task starts once the database exists, and only when some
  // class has an action (at start, or at the first reload that sets one).
  ActionWorker actions;
  // Alerts start once the database exists, and keep the channels of the start.
  AlertService alerts;
  LogMonitor log_monitor;
  StatePublisher publisher;

  std::thread log_task;
  std::optional<std::thread> packet_task;
  std::optional<std::thread> guard_task;
  std::thread housekeeping_task;
  std::thread state_task;
  // The metrics listener, when configured and listening.
  std::unique_ptr<HttpServer> metrics_server;
  std::optional<std::thread> metrics_task;
};

Daemon::Daemon() = default;
Daemon::~Daemon() = default;

int Daemon::Run() {
  if (!BlockSignals() || !LockInstance() || !OpenServiceLog()) return 1;
  MirrorToJournal();
  // A start that failed is not a clean exit: the status tells the service manager.
  if (!LoadConfiguration()) return 1;
  Wire();
  StartTasks();
  Stop(AnswerSignals());
}

bool Daemon::BlockSignals() {
  // The signals then arrive only at AnswerSignals.
  Result<SignalReceiver> signals = SignalReceiver::Open({SIGTERM, SIGINT, SIGHUP});
  if (!signals.ok()) {
    logger_.Printf(Severity::kError, "CRITICAL: Could not set up signal handling: {}",
                   signals.error().text());
    return false;
  }
  signals_.emplace(std::move(signals).value());
  return true;
}

bool Daemon::LockInstance() {
  Result<InstanceLock> instance = InstanceLock::Acquire(std::string(kInstanceLockPath));
  if (!instance.ok()) {
    const std::string& why = instance.error().text();
    if (why.starts_with("held by pid ")) {
      logger_.Printf(
          Severity::kError,
          "CRITICAL: mailwarden is already running (pid {}, lock {}): this instance exits "
          "without starting",
          why.substr(12), kInstanceLockPath);
    } else {
      logger_.Printf(Severity::kError, "CRITICAL: Could not take the instance lock: {}", why);
    }
    return false;
  }
  instance_.emplace(std::move(instance).value());
  return true;
}

bool Daemon::OpenServiceLog() {
  if (Status s = logger_.OpenFile(std::string(kServiceLogPath)); !s.ok()) {
    logger_.Printf(Severity::kError, "CRITICAL: Could not open log file: {}", s.error().text());
    return false;
  }
  return true;
}

void Daemon::MirrorToJournal() {
  // From here on every record also goes to the journal (under systemd, standard error
  // goes there already, so the records before this point are not sent twice).
  journal_.emplace();
  mirror_.emplace(*journal_);
  if (journal_->available()) logger_.SetObserver(&*mirror_);
}

bool Daemon::LoadConfiguration() {
  Result<Config> loaded = LoadConfig(std::string(kConfigPath));
  if (!loaded.ok()) {
    logger_.Println(Severity::kError, "Failed to load config:", loaded.error().text());
    manager_.Notify("STATUS=Failed to load config: " + loaded.error().text());
    return false;
  }
  initial_ = std::make_shared<const Config>(std::move(loaded).value());
  started_ = FormatEximStamp(clock_.WallNow());
  return true;
}

void Daemon::Wire() { parts_ = std::make_unique<Parts>(*this, *initial_); }

void Daemon::StartTasks() {
  Parts& p = *parts_;
  // Under the unit, Exim cannot run here: holds and mail alerts need the helper's socket.
  if (std::string what = NeedsEximHelper(*initial_);
      !what.empty() && p.exim_runner.viaHelper() && !p.exim_runner.ThroughHelper()) {
    what[0] = static_cast<char>(what[0] - 'a' + 'A');
    logger_.Printf(Severity::kWarning,
                   "{} cannot work under the unit: the Exim helper's socket {} is missing "
                   "(systemctl enable --now mailwarden-exim.socket)",
                   what, p.exim_runner.socketPath());
  }
  p.log_task = std::thread([this] { RunLogTask(); });
  const bool hooked = StartGuard();
  // The capture when asked for and the hook is not attached, and in its place when the
  // hook was asked for and could not load.
  if ((initial_->packetMonitor && !hooked) ||
      (initial_->guard.mode != GuardMode::kOff && !hooked)) {
    p.packet_task.emplace([this] {
      logger_.Print("[PcapMon] Starting Packet Monitor (Port 25)...");
      parts_->packet_monitor.Run();
    });
  }
  p.housekeeping_task = std::thread([this] {
    RunPeriodic(
        clock_, kHousekeepingPeriod,
        [this] {
          parts_->Sweep();
          PruneOldRows();
        },
        [] { return true; });
  });
  p.state_task = std::thread([this] { parts_->publisher.Run([] { return true; }); });
  // The metrics listener, when configured: one thread of its own, reading counters only,
  // so a scraper never slows the log path. A listen that fails is logged and the service
  // runs on without it.
  if (initial_->metricsListen.empty()) return;
  Result<std::unique_ptr<HttpServer>> listening =
      ListenForMetrics(initial_->metricsListen, HttpServerOptions{});
  if (!listening.ok()) {
    logger_.Printf(Severity::kWarning,
                   "[Metrics] Could not listen on {}: {}; no metrics are served",
                   initial_->metricsListen, listening.error().text());
    return;
  }
  p.metrics_server = std::move(listening).value();
  logger_.Printf("[Metrics] Serving Prometheus metrics at http://{}/metrics",
                 initial_->metricsListen);
  p.metrics_task.emplace([this, &p] {
    const OutcomeMetrics outcomes(p.alerts, p.actions);
    const MetricsSources sources{.metrics = p.metrics,
                                 .followerLag = [this, &p]() -> std::optional<int64_t> {
                                   const std::string path = p.log_monitor.LogPath();
                                   if (path.empty()) return std::nullopt;
                                   Result<FileInfo> info = files_.Stat(path);
                                   if (!info.ok()) return std::nullopt;
                                   return std::max<int64_t>(
                                       0, info.value().size - p.log_monitor.Offset());
                                 },
                                 .collectors = {&outcomes}};
    p.metrics_server->Run(
        [&](const HttpRequestHead& head) { return MetricsHttpResponse(head, sources); });
  });
}

bool Daemon::StartGuard() {
  Parts& p = *parts_;
  if (initial_->guard.mode == GuardMode::kOff) return false;
  GuardPolicy built = BuildGuardPolicy(*initial_, p.accounts);
  ReportUnknownGuardNames(built);
  Result<std::string> dir = GuardCgroupDir(initial_->guard);
  if (!dir.ok()) {
    WriteHookNotLoaded(logger_, dir.error(), built.policy);
    return false;
  }
  const Status started = p.guard.Start(dir.value(), built.policy);
  if (!started.ok()) return false;
  p.guard_task.emplace([this] { parts_->guard.Run(); });
  return true;
}

void Daemon::ReportUnknownGuardNames(const GuardPolicy& built) {
  if (built.unknown.empty()) return;
  logger_.Printf(Severity::kWarning,
                 "[ConnectGuard] Allowed in direct_smtp_guard but not found, so not allowed: {}",
                 fmt::format("{}", fmt::join(built.unknown, ", ")));
}

void Daemon::RunLogTask() {
  Parts& p = *parts_;
  logger_.Print("[LogMon] Starting Exim Log Monitor...");
  // The Exim log located, the database open, the log watched (and what a saved position
  // left unread read); or a fatal record and the exit.
  if (Status s = p.log_monitor.Open(); !s.ok()) logger_.Fatal(s.error().text());
  PruneOldRows();
  database_open_.store(true);
  // Without actions at start, what they had acted on is forgotten: a later reload that
  // sets one starts after the rows stored by then.
  if (!p.rules.CurrentConfig()->actions.anyAction()) {
    ActionWorker::ForgetProgress(std::string(kEventDbPath));
  }
  StartActionsWhenSet();
  p.alerts.Start();
  manager_.Notify("READY=1\nSTATUS=Following the Exim log");
  p.log_monitor.Follow();
}

void Daemon::PruneOldRows() {
  // Retention: the writer deletes rows older than retention_days, at start (once the
  // database is open) and with each housekeeping pass, by the configuration then in force.
  const int64_t days = parts_->rules.CurrentConfig()->retentionDays;
  if (days > 0) parts_->events.Prune(RetentionCutoff(clock_.WallNow(), days), days);
}

void Daemon::StartActionsWhenSet() {
  if (database_open_.load() && parts_->rules.CurrentConfig()->actions.anyAction()) {
    parts_->actions.Start();
  }
}

int Daemon::AnswerSignals() {
  for (;;) {
    Result<int> sig = signals_->Wait();
    if (!sig.ok()) {
      // Cannot happen with a valid signalfd; without it the service runs on, unstoppable
      // but for SIGKILL, as it did before it handled signals.
      logger_.Printf(Severity::kError, "Cannot read signals any more: {}", sig.error().text());
      parts_->log_task.join();
      for (;;) ::pause();
    }
    if (sig.value() != SIGHUP) return sig.value();
    Reload();
  }
}

void Daemon::Reload() {
  manager_.Notify("RELOADING=1");
  Result<Config> next = LoadConfig(std::string(kConfigPath));
  if (!next.ok()) {
    logger_.Printf(Severity::kError,
                   "Configuration reload failed, the running configuration stays: {}",
                   next.error().text());
  } else {
    SenderRules& rules = parts_->rules;
    const std::shared_ptr<const Config> before = rules.CurrentConfig();
    std::vector<std::string> changes = DescribeConfigChanges(*before, next.value());
    rules.Reload(std::make_shared<const Config>(std::move(next).value()));
    // The hook's ports and allowed accounts follow at once; its mode (and whether it is
    // loaded) waits for the next start.
    if (parts_->guard.attached()) {
      const std::shared_ptr<const Config> now = rules.CurrentConfig();
      Config effective = *now;
      effective.guard.mode = initial_->guard.mode;
      GuardPolicy built = BuildGuardPolicy(effective, parts_->accounts);
      ReportUnknownGuardNames(built);
      (void)parts_->guard.Apply(built.policy);
    }
    logger_.Printf(Severity::kNotice, "Configuration reloaded (SIGHUP): {}",
                   changes.empty() ? std::string("nothing changed")
                                   : fmt::format("{}", fmt::join(changes, "; ")));
    StartActionsWhenSet();
  }
  manager_.Notify("READY=1");
}

void Daemon::Stop(int signal) {
  Parts& p = *parts_;
  // Orderly stop: the follower finishes the lines it has read and their rows, then no
  // finding reaches the database any more and it is closed.
  manager_.Notify("STOPPING=1\nSTATUS=Stopping");
  // No new action starts; one in progress is not waited for (its program may run on
  // to its time limit, its row keeps a NULL action).
  p.actions.RequestStop();
  p.log_monitor.Stop();
  p.log_task.join();
  p.limit.FlushAll();
  p.tap.Close();
  const size_t not_stored = p.events.Close();
  p.alerts.Stop();
  const std::string path = p.log_monitor.LogPath();
  std::string record =
      fmt::format("Stopped on {}: the Exim log {} was read up to offset {}; the database is closed",
                  SignalName(signal), path.empty() ? "(none)" : path, p.log_monitor.Offset());
  if (not_stored > 0) {
    // Their records and journal entries went out; their rows never will.
    record += fmt::format("; {} {} not stored", not_stored,
                          not_stored == 1 ? "finding was" : "findings were");
  }
  logger_.Print(not_stored > 0 ? Severity::kWarning : Severity::kNotice, record);
  // The capture, housekeeping and state tasks hold nothing that needs closing; waiting
  // for them (a capture blocked in a read, a 10-minute timer) would only delay the exit.
  // A stop that lost findings is not a clean one.
  ::_exit(not_stored > 0 ? 1 : 0);
}

int RunService() {
  Daemon daemon;
  return daemon.Run();
}

}  // namespace mw
