#include "service/service.h"

#include <optional>
#include <string>
#include <thread>

#include "analyzer/sender_rules.h"
#include "config/defaults.h"
#include "config/load_config.h"
#include "log/logger.h"
#include "maillog/line_parser.h"
#include "platform/net_platform.h"
#include "report/event_store.h"
#include "service/housekeeping.h"
#include "service/log_monitor.h"
#include "trafficcheck/packet_monitor.h"

namespace mw {

int RunService() {
  SystemClock clock;
  FdLogWriter stderr_writer(2);
  Logger logger(clock, stderr_writer);

  if (Status s = logger.OpenFile(std::string(kServiceLogPath)); !s.ok()) {
    logger.Printf("CRITICAL: Could not open log file: {}", s.error().text());
    return 1;
  }

  Result<Config> loaded = LoadConfig(std::string(kConfigPath));
  if (!loaded.ok()) {
    logger.Println("Failed to load config:", loaded.error().text());
    // A start that failed is not a clean exit: tell the service manager.
    return 1;
  }
  const Config& config = loaded.value();

  // Wiring. Everything below lives for the life of the process.
  EventStore events(logger, clock);
  SenderRules rules(config, clock, logger, events);
  LineParser parser(clock, rules, logger, static_cast<size_t>(config.maxTrackedMessages));
  LogMonitor log_monitor(config, logger, events, parser);
  // Interfaces, packet sockets, socket diagnostics, /proc, user database.
  SystemNetPlatform net_platform;
  PacketInspector::Options inspection;
  inspection.ports = config.directSmtpPorts;
  PacketMonitor packet_monitor(logger, events, clock, net_platform, inspection);

  std::thread log_task([&] {
    logger.Print("[LogMon] Starting Exim Log Monitor...");
    log_monitor.Notify();
  });
  std::optional<std::thread> packet_task;
  if (config.packetMonitor) {
    packet_task.emplace([&] {
      logger.Print("[PcapMon] Starting Packet Monitor (Port 25)...");
      packet_monitor.Zorizededu();
    });
  }
  std::thread housekeeping_task([&] {
    RunPeriodic(
        clock, kHousekeepingPeriod,
        [&] {
          rules.CleanupSenderStore();
          parser.CleanupStuckTransactions(kStuckTransactionAge);
        },
        [] { return true; });
  });

  log_task.join();
  if (packet_task) packet_task->join();
  housekeeping_task.join();
  return 0;
}

}  // namespace mw
