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
#include "maillog/log_paced_clock.h"
#include "maillog/syslog_lines.h"
#include "platform/clock.h"
#include "platform/directory_owners.h"
#include "service/line_pipeline.h"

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

// The owners of directories as the disk has them now, as the service looks them up; but
// no process's working directory: a process number of a log already written names, by
// now, another process or none, so the kernel's view proves nothing about its lines.
class DiskDirectoryOwners final : public DirectoryOwners {
 public:
  std::optional<DirectoryOwner> OwnerOf(std::string_view path) override {
    return disk_.OwnerOf(path);
  }
  bool MayHoldNames(std::string_view path) override { return disk_.MayHoldNames(path); }

 private:
  SystemDirectoryOwners disk_;
};

// One replay: the parser, rules and sweeps of the service on a clock that reads the log.
// Directory owners are looked up on the disk as the service looks them up, so a replay
// on the server that wrote the log finds what the service found; a directory gone or
// given to another account since then is judged as the disk has it now.
class Replayer {
 public:
  // Output goes to `out`: the service-log records (text) or one JSON line per finding.
  // `also`, when given, is handed every finding too (and must outlive the replayer).
  Replayer(std::shared_ptr<const Config> config, ReplayFormat format, OutputBuffer& out,
           ReplayInput input = ReplayInput::kEximLog, FindingSink* also = nullptr);

  // Replays one file (plain or gzip) to its end. Errors: opening or reading it.
  Status ReplayFile(const std::string& path);
  // Replays one line of Exim's log (without its terminator); with syslog input the
  // files' lines come here through the syslog sink. The lines go through the service's
  // own LinePipeline, whose policy for a line stamped far ahead holds; such lines shown
  // forged are counted in linesAhead.
  void ReplayLine(std::string_view line);
  // The summary so far; Finish prints it.
  const ReplaySummary& Summary();
  // Replays the lines still held back, as the end of the input confirms them; a file's
  // end does the same (its writer's last write ended there).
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
    void EndOfRead() override { owner_.pipeline_.EndOfRead(); }

   private:
    Replayer& owner_;
  };
  // Counts the lines for the summary as they pass to the parser.
  class Counter final : public PassingLines {
   public:
    explicit Counter(Replayer& owner) : owner_(owner) {}
    void Passing(std::optional<WallTime> t, bool ahead) override;

   private:
    Replayer& owner_;
  };

  const ReplayFormat format_;
  OutputBuffer& out_;
  FindingSink* also_;
  // The paced clock's base, which a replay never reads; the clock that ages remembered
  // owner lookups (the disk changes on the system's time, not the log's).
  SystemClock system_;
  LogPacedClock clock_{system_, LogPacing::kReplay};
  Discard discard_;
  Logger logger_;
  Sink sink_;
  // As in the service: every finding passes the rate limit.
  FindingRateLimit limit_;
  SenderRules rules_;
  // Logins count for the accounts of today's domain owner map.
  DomainOwnerSource owners_;
  DiskDirectoryOwners directories_;
  Counter passing_{*this};
  LinePipeline pipeline_;
  EximLines eximLines_{*this};
  std::optional<SyslogLineSink> syslog_;  // set with syslog input
  ReplaySummary summary_;
  bool fileStart_ = false;          // the next stamped line is the first of a file
  std::optional<WallTime> latest_;  // the latest stamp passed to the parser, ahead ones aside
  std::string currentFile_;
  std::optional<std::string> orderWarning_;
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
