// The log monitor: locates the Exim log, opens the event database and follows the log
// with the line parser behind it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "config/defaults.h"
#include "log/logger.h"
#include "maillog/line_parser.h"
#include "maillog/line_sink.h"
#include "platform/file_system.h"
#include "platform/notifier.h"
#include "report/event_store.h"

namespace mw {

// Where Exim writes its main log, in order of preference.
inline constexpr std::array<std::string_view, 3> kEximLogCandidates = {
    "/var/log/exim_mainlog", "/var/log/exim/mainlog", "/var/log/exim/main.log"};

// The fixed paths and platform parts of the log monitor; tests replace them.
struct LogMonitorOptions {
  std::vector<std::string> eximLogCandidates{kEximLogCandidates.begin(), kEximLogCandidates.end()};
  std::string dbPath{kEventDbPath};
  FileSystem* files = nullptr;                                     // null: the system's
  LogWriter* standardOutput = nullptr;                             // null: file descriptor 1
  std::function<Result<std::unique_ptr<Notifier>>()> newNotifier;  // empty: NewInotify
};

class LogMonitor {
 public:
  LogMonitor(const Config& config, Logger& logger, EventStore& events, LineParser& parser,
             LogMonitorOptions options = {});

  // Runs the log monitor; never returns in normal operation. Fatal when no Exim log
  // exists, when the database cannot be opened or when the log cannot be watched.
  [[noreturn]] void Notify();

 private:
  // Hands the follower's lines to the parser.
  class ParserSink final : public LineSink {
   public:
    explicit ParserSink(LineParser& parser) : parser_(parser) {}
    void ProcessLine(std::string_view line) override { parser_.ProcessLine(line); }

   private:
    LineParser& parser_;
  };

  const Config& config_;
  Logger& logger_;
  EventStore& events_;
  ParserSink sink_;
  LogMonitorOptions options_;
  FdLogWriter stdout_writer_{1};
};

}  // namespace mw
