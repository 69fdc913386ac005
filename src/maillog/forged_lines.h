// Forged log lines: the stage between the reader and the parser that holds back the
// lines after a directory line until it is known whether a directory name with line
// feeds wrote them.
//
// Exim writes the working directory of a "cwd=" line unescaped, in the same write as
// the rest of the entry (at most kMaxEntryBytes). A customer who makes a directory whose
// name holds line feeds and runs sendmail in it writes whole lines of its choosing into
// the log: fake arrivals of another customer's login, fake directory lines, fake tails.
// Every held line is judged once: a directory line in a customer's reach is decided as
// soon as what follows it settles the question, and the lines it does not cover are
// handed on in order. A stretch that cannot be proven Exim's own counts for nothing
// (fail closed) and makes one kForgedLogLines finding.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "finding/finding_sink.h"
#include "log/logger.h"
#include "maillog/directory_pairing.h"
#include "maillog/line_scan.h"
#include "platform/clock.h"
#include "platform/directory_owners.h"

namespace mw {

// Unicode White_Space trimmed from both ends (UTF-8; invalid bytes are not space).
std::string_view TrimUnicodeSpace(std::string_view s);

// Exim writes one log entry in one write of at most its line buffer's size: a
// directory name with line feeds in it spreads over the lines that follow its directory
// line, within this many bytes.
inline constexpr size_t kMaxEntryBytes = 16 * 1024;
// At most this many names are looked up for one directory line; a line whose names run
// out is not proven, and fails closed.
inline constexpr int kMaxNameLookups = 64;

// A directory line whose stamp is at most this far from the system's time is read
// fresh: a name found missing proves it Exim's own only while the directory that would
// hold the name has not changed since the line's second. An older line (a catch-up after
// a stop) is judged by its shape alone: the disk cannot say any more what it held then.
inline constexpr std::chrono::seconds kFreshLineWindow{60};

// The record of a forged stretch, and the finding's remarks (one per way it was told).
inline constexpr std::string_view kForgedRecord =
    "[LogMon] Forged log lines: the directory {} of account {} holds line feeds; {} log "
    "lines not counted";
inline constexpr std::string_view kForgedRemarks = "directory name holds line feeds";
inline constexpr std::string_view kUnconfirmedRemarks =
    "directory line broken off: line feeds in the directory name suspected";
inline constexpr std::string_view kUnprovenRemarks =
    "directory line not proven Exim's own: line feeds in the directory name suspected";
inline constexpr std::string_view kKernelRemarks =
    "the process's working directory holds line feeds";
inline constexpr std::string_view kElsewhereRemarks =
    "the process works in another directory than its directory line names";

// Where the judged lines go, in the log's order. Log-monitor task only.
class JudgedLines {
 public:
  virtual ~JudgedLines() = default;
  // A line that is no directory line, or one whose stretch it did not prove forged:
  // handled as Exim's own. `stamp` is the line's ReadLogStamp.
  virtual void Line(std::string_view line, const LogStamp& stamp) = 0;
  // A directory line proven Exim's own (`d` parsed from `line`).
  virtual void Directory(std::string_view line, const LogStamp& stamp, const DirectoryLine& d) = 0;
  // The directory line of a stretch found forged, just before its record: its stamp is
  // Exim's own (the entry's first line), so the log's time may move to it; nothing of
  // the stretch is handled.
  virtual void Forged(std::string_view line, const LogStamp& stamp) = 0;
};

struct ForgedLineParts {
  // Owners of working directories (null: unknown, as in a replay of an old log: only
  // the lines' shape is judged).
  DirectoryOwners* owners = nullptr;
  // Where the finding of a forged stretch goes (null: only its service-log record).
  FindingSink* findings = nullptr;
  // The clock that ages remembered owner lookups (null: the stage's). The file system
  // changes on the system's time, also while the parser runs on the log's.
  const Clock* lookupClock = nullptr;
};

class ForgedLineStage {
 public:
  // `clock`, `logger`, `next` and what `parts` points to must outlive the stage.
  ForgedLineStage(const Clock& clock, Logger& logger, JudgedLines& next, ForgedLineParts parts);
  ForgedLineStage(const ForgedLineStage&) = delete;
  ForgedLineStage& operator=(const ForgedLineStage&) = delete;

  // One line without its terminator and its stamp (ReadLogStamp of the same line).
  void ProcessLine(std::string_view line, const LogStamp& stamp);
  // The reader reached the end of what was written: Exim writes an entry in one write,
  // so every held line is decided now; owners are looked up afresh after it.
  void EndOfRead();

  // Lines held back.
  size_t HeldLines() const { return held_.size() - head_; }
  // parts.owners through the lookups of the current read; null without owners. The
  // directory pairing looks its owners up through it.
  ReadOwnerLookups* lookups() { return lookups_.get(); }

 private:
  // A held line, as offsets into held_bytes_ and its stamp's shape, so that neither is
  // read again.
  struct Held {
    size_t begin;
    size_t size;
    uint32_t stampSize;  // LogStamp::size
    uint32_t offsetAt;   // where LogStamp::offset starts; 0: none
    bool directory;      // has the shape of a directory line
  };
  // What is known of the directory line at the front while more may follow it.
  enum class Phase : uint8_t {
    kNames,    // its name may still run on over the next lines: asked at each line
    kWaitAll,  // a name with line feeds exists under it: decided once its reach is in
    kShape,    // no such name exists: the lines' shape is read, one line at a time
  };

  // Unchecked: a Held always lies within held_bytes_ (every line is handed on through
  // these, so substr's checks were a cost per line).
  std::string_view text(size_t i) const {
    return std::string_view(held_bytes_.data() + held_[i].begin, held_[i].size);
  }
  LogStamp stampOf(size_t i) const;
  bool inReach(size_t j) const {
    return j < held_.size() && held_[j].begin - held_[head_].begin <= kMaxEntryBytes;
  }
  bool reachComplete() const { return held_bytes_.size() - held_[head_].begin > kMaxEntryBytes; }
  // Decides held lines from the front; `all`: the read ended, so every one.
  void drain(bool all);
  // The directory line at the front: decided (true, head_ moved past what it decided),
  // or left for more lines (false). Each held line is read here once per phase.
  bool judgeHead(bool complete);
  // Looks for a name running from the front line over the next ones to a " N args: "
  // tail. Sets *end (one past the stretch's last line) and fills real/owner when one
  // exists; returns false when it needs more lines.
  enum class Names : uint8_t { kFound, kNone, kPrefixExists, kExhausted, kMore };
  Names searchNames(const DirectoryLine& d, bool complete, size_t* end);
  // The end of a stretch whose end is not known: all within the front's reach.
  size_t reachEnd() const;
  void handOn(size_t i);
  void report(const DirectoryLine& d, size_t end, std::string_view remarks);
  // After searchNames found no name: whether the directory that would hold the missing
  // name changed at or after the second of `stamp`, so the name may have been there when
  // Exim wrote the line and been renamed or removed since. False for a line not read
  // fresh, and when nothing was looked up (no such name could exist at all).
  bool changedSinceLine(const DirectoryLine& d, const LogStamp& stamp);

  const Clock& clock_;
  Logger& logger_;
  JudgedLines& next_;
  ForgedLineParts parts_;
  std::unique_ptr<ReadOwnerLookups> lookups_;

  std::string held_bytes_;  // the held lines, each with its line feed
  std::vector<Held> held_;
  size_t head_ = 0;  // first held line not yet decided
  // The front directory line's state; valid while it is undecided.
  Phase phase_ = Phase::kNames;
  bool head_started_ = false;  // the state below is the front's
  bool kernel_asked_ = false;
  bool change_asked_ = false;
  // The directory that would hold the missing name changed since the line was written.
  bool changed_ = false;
  // What searchNames' last "no such name" rests on: the parent's look (kept for the
  // read), or a look at the name itself (not kept).
  enum class Missing : uint8_t { kNotLooked, kParent, kComponent } missing_ = Missing::kNotLooked;
  // The kernel showed the line not to be what it says (a name with a line feed, or
  // another directory): the remarks why; empty when it did not.
  std::string_view kernel_remarks_;
  size_t shape_next_ = 0;  // next line the shape rule reads, counted from head_
  bool shape_settled_ = false;
  bool shape_broken_ = false;
  std::string real_name_;                // the proven name
  std::optional<DirectoryOwner> owner_;  // of the directory with the line feeds, when proven
  std::string missing_prefix_;           // the last name found missing that many names run through
  std::string name_buffer_;              // searchNames' name under test, kept for its storage
};

}  // namespace mw
