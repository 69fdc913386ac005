#include "service/service.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "actions/action_worker.h"
#include "alerts/alert_service.h"
#include "analyzer/sender_rules.h"
#include "config/config_check.h"
#include "config/defaults.h"
#include "config/load_config.h"
#include "log/logger.h"
#include "maillog/line_parser.h"
#include "maillog/log_paced_clock.h"
#include "platform/accounts.h"
#include "platform/child_process.h"
#include "platform/directory_owners.h"
#include "platform/file_system.h"
#include "platform/host_name.h"
#include "platform/http_server.h"
#include "platform/net_platform.h"
#include "platform/run_files.h"
#include "platform/signals.h"
#include "platform/systemd.h"
#include "service/housekeeping.h"
#include "service/journal_tap.h"
#include "service/log_monitor.h"
#include "service/metrics_exposition.h"
#include "service/metrics_listener.h"
#include "service/outcome_metrics.h"
#include "service/service_state.h"
#include "store/event_store.h"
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
      std::lock_guard<std::mutex> lock(mu_);
      names_.push_back(nif.name);
    }
    return s;
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }

 private:
  PacketSockets& next_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;  // guarded by mu_
};

std::string JoinChanges(const std::vector<std::string>& changes) {
  std::string out;
  for (const std::string& c : changes) {
    if (!out.empty()) out.append("; ");
    out.append(c);
  }
  return out;
}

std::string SystemdStatus(const ServiceState& s) {
  return "STATUS=Following " + s.logPath + ": " + std::to_string(s.findings) +
         " findings since start, " + std::to_string(s.senders) + " senders tracked";
}

}  // namespace

int RunService() {
  SystemClock clock;
  FdLogWriter stderr_writer(2);
  Logger logger(clock, stderr_writer);
  SystemdServiceManager manager;

  // Before any thread exists, so that every thread inherits the blocked mask and the
  // signals arrive only here.
  Result<SignalReceiver> signals = SignalReceiver::Open({SIGTERM, SIGINT, SIGHUP});
  if (!signals.ok()) {
    logger.Printf(Severity::kError, "CRITICAL: Could not set up signal handling: {}",
                  signals.error().text());
    return 1;
  }
  // One instance: the lock comes before anything the service writes is opened.
  Result<InstanceLock> instance = InstanceLock::Acquire(std::string(kInstanceLockPath));
  if (!instance.ok()) {
    const std::string& why = instance.error().text();
    if (why.starts_with("held by pid ")) {
      logger.Printf(
          Severity::kError,
          "CRITICAL: mailwarden is already running (pid {}, lock {}): this instance exits "
          "without starting",
          why.substr(12), kInstanceLockPath);
    } else {
      logger.Printf(Severity::kError, "CRITICAL: Could not take the instance lock: {}", why);
    }
    return 1;
  }

  if (Status s = logger.OpenFile(std::string(kServiceLogPath)); !s.ok()) {
    logger.Printf(Severity::kError, "CRITICAL: Could not open log file: {}", s.error().text());
    return 1;
  }
  // From here on every record also goes to the journal (under systemd, standard error
  // goes there already, so the records before this point are not sent twice).
  NativeJournal journal;
  JournalMirror mirror(journal);
  if (journal.available()) logger.SetObserver(&mirror);

  Result<Config> loaded = LoadConfig(std::string(kConfigPath));
  if (!loaded.ok()) {
    logger.Println(Severity::kError, "Failed to load config:", loaded.error().text());
    manager.Notify("STATUS=Failed to load config: " + loaded.error().text());
    // A start that failed is not a clean exit: tell the service manager.
    return 1;
  }
  // The configuration of the start stays alive for the life of the process (the log
  // monitor's start record reads it); a reload publishes a new one beside it.
  const std::shared_ptr<const Config> initial =
      std::make_shared<const Config>(std::move(loaded).value());
  const std::string started = FormatEximStamp(clock.WallNow());

  // Wiring. Everything below lives for the life of the process.
  ServiceMetrics metrics;
  EventStoreOptions store_options;
  store_options.metrics = &metrics;
  EventStore events(logger, clock, store_options);
  FindingTap tap(events, journal.available() ? &journal : nullptr, clock);
  tap.SetMetrics(&metrics);
  // Counting runs on the log's own time while the follower is behind Exim.
  LogPacedClock paced_clock(clock);
  SenderRules rules(initial, paced_clock, logger, tap);
  rules.SetMetrics(&metrics);
  SystemDirectoryOwners directory_owners;
  LineParser parser(paced_clock, rules, logger, static_cast<size_t>(initial->maxTrackedMessages),
                    ParserParts{.owners = &directory_owners,
                                .findings = &tap,
                                .lookupClock = &clock,
                                .pacedClock = &paced_clock});
  // Interfaces, packet sockets, socket diagnostics, /proc, user database.
  SystemNetPlatform system_net;
  const NetPlatform net = system_net.get();
  RecordingPacketSockets sockets(net.sockets);
  PacketInspector::Options inspection;
  inspection.ports = initial->directSmtpPorts;
  inspection.metrics = &metrics;
  PacketMonitor packet_monitor(
      logger, tap, clock,
      NetPlatform{net.interfaces, sockets, net.proc, net.users, net.diag, net.processes},
      inspection);
  // Automatic actions: their task starts once the database exists, and only when some
  // class has an action (at start, or at the first reload that sets one).
  SystemProcessRunner processes;
  SystemAccounts accounts;
  const std::string host = LocalHostName();
  ActionWorkerOptions action_options;
  action_options.host = host;
  action_options.counted = &rules;
  ActionWorker actions([&rules] { return rules.CurrentConfig(); }, processes, accounts, clock,
                       logger, action_options);
  std::atomic<bool> database_open{false};
  const auto start_actions = [&] {
    if (database_open.load() && rules.CurrentConfig()->actions.anyAction()) actions.Start();
  };
  // Alerts start once the database exists, and keep the channels of the start.
  AlertService alerts(initial->alerts, std::string(kEventDbPath), host, clock, logger, processes);
  // Retention: the writer deletes rows older than retention_days, at start (once the
  // database is open) and with each housekeeping pass, by the configuration then in force.
  const auto prune = [&] {
    const int64_t days = rules.CurrentConfig()->retentionDays;
    if (days > 0) events.Prune(RetentionCutoff(clock.WallNow(), days), days);
  };
  LogMonitorOptions monitor_options;
  monitor_options.onReady = [&] {
    prune();
    database_open.store(true);
    // Without actions at start, what they had acted on is forgotten: a later reload that
    // sets one starts after the rows stored by then.
    if (!rules.CurrentConfig()->actions.anyAction()) {
      ActionWorker::ForgetProgress(std::string(kEventDbPath));
    }
    start_actions();
    alerts.Start();
    manager.Notify("READY=1\nSTATUS=Following the Exim log");
  };
  monitor_options.metrics = &metrics;
  monitor_options.clock = &clock;
  monitor_options.pacedClock = &paced_clock;
  monitor_options.backlogSweep = [&] {
    rules.CleanupSenderStore();
    parser.CleanupStuckTransactions(kStuckTransactionAge);
  };
  LogMonitor log_monitor(*initial, logger, events, parser, std::move(monitor_options));

  StatePublisher publisher(clock, logger, [&] {
    const std::shared_ptr<const Config> config = rules.CurrentConfig();
    return ServiceState{.pid = ::getpid(),
                        .started = started,
                        .logPath = log_monitor.LogPath(),
                        .offset = log_monitor.Offset(),
                        .senders = static_cast<int64_t>(rules.SenderCount()),
                        .messages = static_cast<int64_t>(parser.TransactionCount()),
                        .lastFinding = tap.LastFindingTime(),
                        .findings = tap.FindingCount(),
                        .hourlyThreshold = config->hourlyThreshold,
                        .minuteThreshold = config->minuteThreshold,
                        .packetMonitor = initial->packetMonitor,
                        .capturing = sockets.Names()};
  });
  publisher.SetOnWrite([&](const ServiceState& s) {
    if (!s.logPath.empty()) manager.Notify(SystemdStatus(s));
  });

  std::thread log_task([&] {
    logger.Print("[LogMon] Starting Exim Log Monitor...");
    log_monitor.Notify();
  });
  std::optional<std::thread> packet_task;
  if (initial->packetMonitor) {
    packet_task.emplace([&] {
      logger.Print("[PcapMon] Starting Packet Monitor (Port 25)...");
      packet_monitor.Run();
    });
  }
  std::thread housekeeping_task([&] {
    RunPeriodic(
        clock, kHousekeepingPeriod,
        [&] {
          rules.CleanupSenderStore();
          parser.CleanupStuckTransactions(kStuckTransactionAge);
          prune();
        },
        [] { return true; });
  });
  std::thread state_task([&] { publisher.Run([] { return true; }); });
  // The metrics listener, when configured: one thread of its own, reading counters only,
  // so a scraper never slows the log path. A listen that fails is logged and the service
  // runs on without it.
  std::unique_ptr<HttpServer> metrics_server;
  std::optional<std::thread> metrics_task;
  if (!initial->metricsListen.empty()) {
    Result<std::unique_ptr<HttpServer>> listening =
        ListenForMetrics(initial->metricsListen, HttpServerOptions{});
    if (!listening.ok()) {
      logger.Printf(Severity::kWarning,
                    "[Metrics] Could not listen on {}: {}; no metrics are served",
                    initial->metricsListen, listening.error().text());
    } else {
      metrics_server = std::move(listening).value();
      logger.Printf("[Metrics] Serving Prometheus metrics at http://{}/metrics",
                    initial->metricsListen);
      metrics_task.emplace([&] {
        const OutcomeMetrics outcomes(alerts, actions);
        const MetricsSources sources{.metrics = metrics,
                                     .followerLag = [&]() -> std::optional<int64_t> {
                                       const std::string path = log_monitor.LogPath();
                                       if (path.empty()) return std::nullopt;
                                       Result<FileInfo> info = RealFileSystem().Stat(path);
                                       if (!info.ok()) return std::nullopt;
                                       return std::max<int64_t>(
                                           0, info.value().size - log_monitor.Offset());
                                     },
                                     .collectors = {&outcomes}};
        metrics_server->Run(
            [&](const HttpRequestHead& head) { return MetricsHttpResponse(head, sources); });
      });
    }
  }

  // This task answers the signals: SIGHUP reloads, SIGTERM and SIGINT stop.
  int stop_signal = 0;
  while (stop_signal == 0) {
    Result<int> sig = signals.value().Wait();
    if (!sig.ok()) {
      // Cannot happen with a valid signalfd; without it the service runs on, unstoppable
      // but for SIGKILL, as it did before it handled signals.
      logger.Printf(Severity::kError, "Cannot read signals any more: {}", sig.error().text());
      log_task.join();
      for (;;) ::pause();
    }
    if (sig.value() != SIGHUP) {
      stop_signal = sig.value();
      break;
    }
    manager.Notify("RELOADING=1");
    Result<Config> next = LoadConfig(std::string(kConfigPath));
    if (!next.ok()) {
      logger.Printf(Severity::kError,
                    "Configuration reload failed, the running configuration stays: {}",
                    next.error().text());
    } else {
      const std::shared_ptr<const Config> before = rules.CurrentConfig();
      std::vector<std::string> changes = DescribeConfigChanges(*before, next.value());
      rules.Reload(std::make_shared<const Config>(std::move(next).value()));
      logger.Printf(Severity::kNotice, "Configuration reloaded (SIGHUP): {}",
                    changes.empty() ? std::string("nothing changed") : JoinChanges(changes));
      start_actions();
    }
    manager.Notify("READY=1");
  }

  // Orderly stop: the follower finishes the lines it has read and their rows, then no
  // finding reaches the database any more and it is closed.
  manager.Notify("STOPPING=1\nSTATUS=Stopping");
  // No new action starts; one in progress is not waited for (its program may run on
  // to its time limit, its row keeps a NULL action).
  actions.RequestStop();
  log_monitor.Stop();
  log_task.join();
  tap.Close();
  events.Close();
  alerts.Stop();
  const std::string path = log_monitor.LogPath();
  logger.Printf(Severity::kNotice,
                "Stopped on {}: the Exim log {} was read up to offset {}; the database is closed",
                SignalName(stop_signal), path.empty() ? "(none)" : path, log_monitor.Offset());
  // The capture, housekeeping and state tasks hold nothing that needs closing; waiting
  // for them (a capture blocked in a read, a 10-minute timer) would only delay the exit.
  ::_exit(0);
}

}  // namespace mw
