// `mailwarden replay`: old Exim logs through the service's own parser and rules, with the
// windows and sweeps run on the log's time stamps, printing the findings that would have
// been made. Writes nothing but its standard output and error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/finding_rate_limit.h"
#include "analyzer/sender_rules.h"
#include "common/result.h"
#include "config/app_config.h"
#include "finding/finding_sink.h"
#include "log/logger.h"
#include "maillog/line_parser.h"
#include "maillog/log_time_clock.h"
#include "maillog/syslog_lines.h"

namespace mw {

// Collects output and writes it to a file descriptor in large writes (a replay can
// make hundreds of thousands of records); with no descriptor it keeps everything.
class OutputBuffer final : public LogWriter {
 public:
  explicit OutputBuffer(int fd = -1) : fd_(fd) {}
  ~OutputBuffer() override { Flush(); }
  void Write(std::string_view text) override;
  std::string& buffer() { return buf_; }
  // Writes out what is buffered (nothing without a descriptor).
  void Flush();
  // Flushes when enough has gathered.
  void MaybeFlush() {
    if (fd_ >= 0 && buf_.size() >= kFlushBytes) Flush();
  }
  const std::string& text() const { return buf_; }

 private:
  static constexpr size_t kFlushBytes = 256 * 1024;
  int fd_;
  std::string buf_;
};

enum class ReplayFormat { kText, kJson };
// What the files hold: Exim's main log, or a syslog file whose Exim lines are read
// (SyslogLineSink) and the rest skipped.
enum class ReplayInput { kEximLog, kSyslog };

// What a replay saw, for its summary.
struct ReplaySummary {
  int64_t files = 0;
  int64_t lines = 0;
  int64_t linesWithoutTime = 0;  // no time stamp: counted at the time reached
  int64_t linesEarlier = 0;      // stamped before the time reached: counted at that time
  // stamped far ahead and shown forged by the lines after them: counted at the time reached
  int64_t linesAhead = 0;
  std::string firstTime;  // first and latest line time seen, Exim's form
  std::string lastTime;
  int64_t findings = 0;
  // Syslog input only: lines of other programs (or not Exim's shape, or the reject log's
  // copies of Exim's lines) skipped, and parts
  // of Exim entries that never completed (dropped, also those still waiting at the end).
  int64_t syslogSkipped = 0;
  int64_t syslogDroppedParts = 0;
  // Findings per source (the class label as stored), in first-seen order after the
  // three sender classes.
  std::vector<std::pair<std::string, int64_t>> bySource;
};

// One replay: the parser, rules and sweeps of the service on a clock that reads the log.
class Replayer {
 public:
  // Output goes to `out`: the service-log records (text) or one JSON line per finding.
  Replayer(std::shared_ptr<const Config> config, ReplayFormat format, OutputBuffer& out,
           ReplayInput input = ReplayInput::kEximLog);

  // Replays one file (plain or gzip) to its end. Errors: opening or reading it.
  Status ReplayFile(const std::string& path);
  // Replays one line of Exim's log (without its terminator); with syslog input the
  // files' lines come here through the syslog sink. A line stamped far ahead of the time
  // reached (LogTimeClock::FarAhead) is held back with the lines after it until they
  // show whether it was a gap in the log (kConfirmingLines stamped lines that do not go
  // back near the time reached, or the end of the input): then they are replayed at
  // their stamps; or forged (a line stamped back near the time reached): then the held
  // lines are replayed at the time reached, counted in linesAhead.
  void ReplayLine(std::string_view line);
  // The summary so far; Finish prints it.
  const ReplaySummary& Summary();
  // Replays the lines still held back, as the end of the input confirms them.
  void EndOfInput();
  // EndOfInput, then appends the summary (text lines, or the JSON summary object).
  void Finish();
  // Set when a file started before the time the earlier ones had reached: the file and
  // both times, for a warning.
  std::optional<std::string> TakeOrderWarning();

 private:
  class Sink final : public FindingSink {
   public:
    explicit Sink(Replayer& owner) : owner_(owner) {}
    void SaveDB(const Finding& finding) override;
    std::string ReportInterval() const override { return interval_; }

   private:
    Replayer& owner_;
    std::string interval_ = "1 Hour";
  };
  class Discard final : public LogWriter {
   public:
    void Write(std::string_view) override {}
  };
  // Where the syslog sink hands Exim's lines.
  class EximLines final : public LineSink {
   public:
    explicit EximLines(Replayer& owner) : owner_(owner) {}
    void ProcessLine(std::string_view line) override { owner_.ReplayLine(line); }
    void EndOfRead() override { owner_.parser_.EndOfRead(); }

   private:
    Replayer& owner_;
  };

  void sweep();
  // Replays a line, or holds it back with those held before it.
  void feed(std::string_view line);
  // Replays a line when nothing is held: holds it when its stamp is far ahead.
  void take(std::string_view line);
  // Replays `line`, stamped `t`, at the time reached when `forged`.
  void apply(std::string_view line, std::optional<WallTime> t, bool forged);
  // Replays the held lines: at their stamps when believed, else at the time reached.
  void release(bool believed);

  const ReplayFormat format_;
  OutputBuffer& out_;
  LogTimeClock clock_;
  Discard discard_;
  Logger logger_;
  Sink sink_;
  // As in the service: every finding passes the rate limit.
  FindingRateLimit limit_;
  SenderRules rules_;
  // Logins count for the accounts of today's domain owner map.
  DomainOwnerSource owners_;
  LineParser parser_;
  EximLines eximLines_{*this};
  std::optional<SyslogLineSink> syslog_;  // set with syslog input
  ReplaySummary summary_;
  std::optional<MonoTime> sweepStart_;
  int64_t nextTick_ = 1;
  bool fileStart_ = false;  // the next stamped line is the first of a file
  std::string currentFile_;
  std::optional<std::string> orderWarning_;
  // Lines held back after one stamped far ahead (LogTimeClock), in order; the time that
  // line claims; how many of them are stamped; their bytes.
  std::vector<std::string> held_;
  WallTime heldTo_{};
  size_t heldStamped_ = 0;
  size_t heldBytes_ = 0;
};

struct ReplayOptions {
  std::vector<std::string> files;
  std::string configPath;  // empty: the service's, or the defaults when it is missing
  ReplayFormat format = ReplayFormat::kText;
  ReplayInput input = ReplayInput::kEximLog;
};

// Runs the command: output to `out_fd`, errors and notes to `err_fd`. Exit status 0, or 1
// when the configuration or a file cannot be read.
int RunReplay(const ReplayOptions& options, int out_fd, int err_fd);

}  // namespace mw
