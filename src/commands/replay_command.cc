/*
 * Runs saved log files through the line pipeline, on a clock that follows the stamps in the log,
 * and reports what it finds. RunReplay checks the files, chooses a configuration and calls
 * ReplayFile for each file in the order given, then Finish. Lines enter pipeline_, whose rules and
 * parser report to limit_; limit_ hands findings to Sink::SaveDB, while Counter::Passing gathers
 * the time statistics. Both update the same summary_, which is complete only after Finish has
 * released held lines and pending findings.
 */
#include "commands/replay_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "config/defaults.h"
#include "config/load_config.h"
#include "maillog/log_watcher.h"
#include "platform/files.h"
#include "platform/log_file_reader.h"
#include "report/finding_json.h"

namespace mw {
namespace {

// These sources are entered in the summary with a count of zero, so they are listed even when
// nothing was found for them. Other sources are appended when their first finding arrives.
constexpr std::string_view kSenderClasses[] = {kSourceAuthenticated, kSourceLocalDirectory,
                                               kSourceLocalRelay};

}  // namespace

// Log text and JSON findings share this one buffer, which keeps them in the order they were
// produced. Code that appends through buffer() has to call MaybeFlush or Flush itself.
void OutputBuffer::Write(std::string_view text) {
  buf_.append(text);
  MaybeFlush();
}

void OutputBuffer::Flush() {
  // With a negative descriptor nothing is written and the text stays in the buffer.
  if (fd_ < 0 || buf_.empty()) return;
  WriteAll(fd_, buf_);
  buf_.clear();
}

// Log text reaches `out` only in text format; for JSON it goes to discard_, so that the output
// stays one JSON object per line. `also` may be null. Members are constructed in declaration
// order, not in the order written here, so one whose constructor uses another must be declared
// after it.
Replayer::Replayer(std::shared_ptr<const Config> config, ReplayFormat format, OutputBuffer& out,
                   ReplayInput input, FindingSink* also)
    : format_(format),
      out_(out),
      also_(also),
      logger_(clock_, format == ReplayFormat::kText ? static_cast<LogWriter&>(out)
                                                    : static_cast<LogWriter&>(discard_)),
      sink_(*this),
      limit_(sink_, clock_, logger_),
      rules_(config, clock_, logger_, limit_),
      owners_(RealFileSystem(), clock_, logger_),
      // The service's lookups, so the same lines pair and judge the same way.
      pipeline_(LinePipelineParts{
          .clock = clock_,
          .rules = rules_,
          .logger = logger_,
          .maxRecords = static_cast<size_t>(config->maxTrackedMessages),
          .parser =
              ParserParts{.owners = &directories_, .findings = &limit_, .lookupClock = &system_},
          .passing = &passing_,
          .limit = &limit_}) {
  rules_.SetDomainOwners(&owners_);
  for (std::string_view source : kSenderClasses) summary_.bySource.emplace_back(source, 0);
  // syslog_ exists only for syslog input, and ReplayFile tests it to choose the path of each line.
  if (input == ReplayInput::kSyslog) syslog_.emplace(eximLines_);
}

void Replayer::Sink::SaveDB(const Finding& finding) {
  interval_ = finding.timeinterval;
  // The optional second receiver gets the finding before it is tallied. In text format the finding
  // is only counted here, not written.
  if (owner_.also_ != nullptr) owner_.also_->SaveDB(finding);
  ReplaySummary& s = owner_.summary_;
  ++s.findings;
  auto it = std::find_if(s.bySource.begin(), s.bySource.end(),
                         [&](const auto& entry) { return entry.first == finding.source; });
  if (it == s.bySource.end()) {
    s.bySource.emplace_back(finding.source, 1);
  } else {
    ++it->second;
  }
  if (owner_.format_ == ReplayFormat::kJson) {
    AppendFindingJsonLine(owner_.out_.buffer(), finding);
    owner_.out_.MaybeFlush();
  }
}

void Replayer::ReplayLine(std::string_view line) {
  ++summary_.lines;
  pipeline_.ProcessLine(line);
}

void Replayer::Counter::Passing(std::optional<WallTime> t, bool ahead) {
  ReplaySummary& s = owner_.summary_;
  // Lines marked as ahead are counted and left at once, so their stamps affect neither the first
  // and last time nor the check of file order.
  if (ahead) {
    ++s.linesAhead;
    return;
  }
  if (!t) {
    ++s.linesWithoutTime;
    return;
  }
  const LogTimeClock& reached = owner_.clock_.reached();
  // If the clock has reached 10:00:05, a line stamped 10:00:03 counts as earlier. The order
  // warning arises only from a file's first stamped line, and one not yet taken is not
  // overwritten.
  if (reached.started() && *t < reached.WallNow()) {
    ++s.linesEarlier;
    if (owner_.fileStart_ && !owner_.orderWarning_) {
      owner_.orderWarning_ = owner_.currentFile_ + " starts at " + FormatEximStamp(*t) +
                             ", before " + FormatEximStamp(reached.WallNow()) +
                             ", where the files before it end";
    }
  }
  owner_.fileStart_ = false;
  // The first time is that of the first stamped line, not the smallest, while latest_ is a
  // maximum: stamps 10:00, 09:00, 11:00 give 10:00 to 11:00.
  if (s.firstTime.empty()) s.firstTime = FormatEximStamp(*t);
  if (!owner_.latest_ || *t > *owner_.latest_) owner_.latest_ = *t;
}

Status Replayer::ReplayFile(const std::string& path) {
  Result<std::unique_ptr<LogFileReader>> opened = OpenLogFile(path);
  if (!opened.ok()) return opened.error();
  LogFileReader& reader = *opened.value();
  ++summary_.files;
  currentFile_ = path;
  fileStart_ = true;
  // Lines are split as the follower splits them: a line of kMaxLineBytes or more is
  // dropped whole, a carriage return before the line feed is not part of the line, and
  // bytes after the last line feed form one more line.
  constexpr size_t kBufBytes = 1 << 20;
  // An unfinished line carried over is shorter than kMaxLineBytes, so more than half of the buffer
  // is free for each read.
  static_assert(kBufBytes > 2 * kMaxLineBytes);
  std::unique_ptr<char[]> buf(new char[kBufBytes]);
  size_t have = 0;
  bool skipping = false;
  const auto emit = [&](const char* data, size_t size) {
    if (size > 0 && data[size - 1] == '\r') --size;
    if (syslog_) {
      syslog_->ProcessLine(std::string_view(data, size));
    } else {
      ReplayLine(std::string_view(data, size));
    }
  };
  while (true) {
    Result<size_t> n = reader.Read(buf.get() + have, kBufBytes - have);
    // A read error leaves before EndOfRead, so the caller must call EndOfInput to release lines
    // still held.
    if (!n.ok()) return n.error();
    if (n.value() == 0) break;
    // Carried bytes are known to hold no line feed, so the search starts at the new ones. With
    // "ab" carried and "c\nde" read, scan is 2 and start is 0: "abc" is emitted and "de" is kept.
    size_t scan = have;
    size_t start = 0;
    have += n.value();
    // The head of an overlong line is already gone; its remainder is discarded up to the next line
    // feed, however many reads that takes.
    if (skipping) {
      const void* found = std::memchr(buf.get(), '\n', have);
      if (found == nullptr) {
        have = 0;
        continue;
      }
      start = static_cast<size_t>(static_cast<const char*>(found) - buf.get()) + 1;
      scan = start;
      skipping = false;
    }
    while (const void* found = std::memchr(buf.get() + scan, '\n', have - scan)) {
      const char* nl = static_cast<const char*>(found);
      const size_t len = static_cast<size_t>(nl - (buf.get() + start));
      if (static_cast<int64_t>(len) < kMaxLineBytes) emit(buf.get() + start, len);
      start = static_cast<size_t>(nl - buf.get()) + 1;
      scan = start;
    }
    // An unfinished line that has reached the limit can only be dropped, so its bytes are given up
    // now rather than filling the buffer.
    if (static_cast<int64_t>(have - start) >= kMaxLineBytes) {
      skipping = true;
      have = 0;
      continue;
    }
    // The unfinished tail moves to the front for the next read. The two ranges can overlap, which
    // rules out memcpy.
    std::memmove(buf.get(), buf.get() + start, have - start);
    have -= start;
  }
  if (have > 0 && !skipping) emit(buf.get(), have);
  // A file ends where its writer's last write ended.
  pipeline_.EndOfRead();
  return OkStatus();
}

std::optional<std::string> Replayer::TakeOrderWarning() {
  // Moving from an optional leaves it engaged, so without the reset the next call would return a
  // warning again and Passing could not record a new one.
  std::optional<std::string> w = std::move(orderWarning_);
  orderWarning_.reset();
  return w;
}

const ReplaySummary& Replayer::Summary() {
  // The latest line seen, counted or not (a forged stretch's lines move no clock).
  if (latest_) summary_.lastTime = FormatEximStamp(*latest_);
  if (syslog_) {
    // The syslog figures are assigned, not added, so repeated calls do not inflate them. Parts
    // still waiting for the rest of their line count as dropped.
    const SyslogLineSink::Counts& c = syslog_->counts();
    summary_.syslogSkipped = static_cast<int64_t>(c.otherLines + c.unstamped + c.duplicates);
    summary_.syslogDroppedParts = static_cast<int64_t>(c.droppedParts + syslog_->WaitingParts());
  }
  return summary_;
}

void Replayer::EndOfInput() {
  // What is still held was a gap in the log.
  pipeline_.EndOfRead();
}

void Replayer::Finish() {
  // The order matters: lines released here can still raise findings, FlushAll then passes on what
  // limit_ holds back, and only after that are the totals read.
  EndOfInput();
  limit_.FlushAll();
  const ReplaySummary& s = Summary();
  std::string& o = out_.buffer();
  if (format_ == ReplayFormat::kJson) {
    o += "{\"summary\":true,\"files\":" + std::to_string(s.files) +
         ",\"lines\":" + std::to_string(s.lines) +
         ",\"lines_without_time\":" + std::to_string(s.linesWithoutTime) +
         ",\"lines_earlier\":" + std::to_string(s.linesEarlier);
    // These three keys appear only when their count is above zero, so a reader of the JSON must
    // take a missing key as 0.
    if (s.linesAhead > 0) o += ",\"lines_ahead\":" + std::to_string(s.linesAhead);
    if (s.syslogSkipped > 0) o += ",\"syslog_skipped\":" + std::to_string(s.syslogSkipped);
    if (s.syslogDroppedParts > 0) {
      o += ",\"syslog_dropped_parts\":" + std::to_string(s.syslogDroppedParts);
    }
    o += ",\"first_time\":";
    AppendJsonString(o, s.firstTime);
    o += ",\"last_time\":";
    AppendJsonString(o, s.lastTime);
    o += ",\"findings\":" + std::to_string(s.findings) + ",\"by_source\":{";
    bool first = true;
    for (const auto& [source, count] : s.bySource) {
      if (!first) o += ',';
      first = false;
      AppendJsonString(o, source);
      o += ':' + std::to_string(count);
    }
    o += "}}\n";
  } else {
    o += "Replay summary: " + std::to_string(s.lines) + " lines from " + std::to_string(s.files) +
         (s.files == 1 ? " file" : " files");
    if (!s.firstTime.empty()) o += ", log time " + s.firstTime + " to " + s.lastTime;
    o += "\n";
    if (s.linesWithoutTime > 0 || s.linesEarlier > 0) {
      o += "  lines counted at the time reached: " + std::to_string(s.linesWithoutTime) +
           " without a time stamp, " + std::to_string(s.linesEarlier) + " stamped earlier\n";
    }
    if (s.linesAhead > 0) {
      o += "  lines stamped far ahead of the lines after them, counted at the time reached: " +
           std::to_string(s.linesAhead) + "\n";
    }
    if (s.syslogSkipped > 0 || s.syslogDroppedParts > 0) {
      o += "  syslog lines skipped (other programs, not Exim's shape, reject-log copies): " +
           std::to_string(s.syslogSkipped) + ", parts of Exim's lines that did not complete: " +
           std::to_string(s.syslogDroppedParts) + "\n";
    }
    o += "  findings: " + std::to_string(s.findings) + "\n";
    for (const auto& [source, count] : s.bySource) {
      // The stored label of local scripts starts with a space; the summary aligns it.
      std::string_view label = source;
      while (!label.empty() && label.front() == ' ') label.remove_prefix(1);
      o += "    " + std::string(label) + ": " + std::to_string(count) + "\n";
    }
  }
  out_.Flush();
}

int RunReplay(const ReplayOptions& options, int out_fd, int err_fd) {
  const auto fail = [&](const std::string& text) {
    WriteAll(err_fd, "mailwarden replay: " + text + "\n");
    return 1;
  };
  // Every file must open before anything is replayed.
  for (const std::string& file : options.files) {
    // The probe closes at the end of each pass and ReplayFile opens the file again. Checking first
    // means a mistyped name fails before any output, though a later open or read can still fail.
    Result<std::unique_ptr<LogFileReader>> probe = OpenLogFile(file);
    if (!probe.ok()) return fail(probe.error().text());
  }
  std::shared_ptr<const Config> config;
  if (!options.configPath.empty()) {
    Result<Config> loaded = LoadConfig(options.configPath);
    if (!loaded.ok()) return fail("configuration " + loaded.error().text());
    config = std::make_shared<const Config>(std::move(loaded).value());
  } else {
    const std::string path(kConfigPath);
    struct stat st;
    // Only a missing default file leads to the built-in settings. One that exists but does not
    // load is an error, as is any failure of a file named with --config, so the replay never falls
    // back to other rules unannounced.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      WriteAll(err_fd, "mailwarden replay: no configuration at " + path +
                           ": the built-in defaults are used (--config FILE names one)\n");
      config = std::make_shared<const Config>(EffectiveConfig(AppConfig{}));
    } else {
      Result<Config> loaded = LoadConfig(path);
      if (!loaded.ok()) {
        return fail("configuration " + loaded.error().text() + " (--config FILE names another)");
      }
      config = std::make_shared<const Config>(std::move(loaded).value());
    }
  }
  OutputBuffer out(out_fd);
  Replayer replayer(config, options.format, out, options.input);
  for (const std::string& file : options.files) {
    Status s = replayer.ReplayFile(file);
    // The warning is taken before the status is checked, so it appears even if the file then
    // failed. Flushing first puts it after the output that came before it.
    if (std::optional<std::string> w = replayer.TakeOrderWarning()) {
      out.Flush();
      WriteAll(err_fd, "mailwarden replay: warning: " + *w +
                           "; its earlier lines count at the later time (give the files "
                           "oldest first)\n");
    }
    // A damaged file ends the run with status 1 and without a summary, since Finish is not
    // reached.
    if (!s.ok()) {
      replayer.EndOfInput();  // the findings up to the damage
      out.Flush();
      return fail(s.error().text());
    }
  }
  replayer.Finish();
  return 0;
}

}  // namespace mw
