// Exim's own lines out of a syslog file: a LineSink in front of the one that reads Exim's
// main log, for servers whose Exim logs to syslog (`log_file_path = syslog`).
//
// What it reads: rsyslog's traditional file format
//   `Dec 15 19:05:27 host exim[24891]: 2026-12-15 19:05:27 1xdX... <= ...`
// and its RFC 3339 file format
//   `2026-12-15T19:05:27.123456+01:00 host exim[24891]: 2026-12-15 19:05:27 ...`
// The program is `exim` or `exim4` (Exim's syslog_processname), with or without `[pid]`.
// What follows the tag must start with Exim's own time stamp (syslog_timestamp, on by
// default, must stay on): Exim's line as its own main log would hold it.
//
// Exim gives syslog at most 870 bytes at a time and never a line feed: a longer entry,
// or one with line feeds in it (a working directory's name), goes out in numbered
// parts, `[1\3] `, `[2\3] `, `[3/3] `: a backslash says that the part ended at a line
// feed of the entry, a slash that it was cut for length (or is the last). Only the
// first bytes after the tag are Exim's marker; everything after it is the entry's text.
// The parts are joined back, and the entry goes on as the lines Exim's own file would
// have held, followed by the next sink's EndOfRead (an entry is one write of Exim's), so
// the parser's checks on directory names with line feeds see what they see in Exim's
// file, however rsyslog batched its writes.
//
// Exim writes what goes to both its main and its reject log (rejections, panics) to
// syslog twice, the reject log's copy right after the main log's, with the rejected
// message's header lines after it (unless syslog_duplication is false): a process's
// entry whose first line repeats its previous one is dropped as that copy, so what goes
// on is what Exim's main log holds.
//
// Trust: Exim's own main log is written by Exim alone; syslog is not. Any local user
// who can reach /dev/log (every customer's script on a shared server) can write a line
// tagged `exim4` or `exim[pid]` with any text, and nothing in the file tells it from
// Exim's. Such a line is taken as Exim's when it has Exim's shape. What an outsider
// cannot do: text Exim logs for a client (HELO, addresses, subjects) reaches syslog only
// inside Exim's own messages, whose line feeds Exim turns into parts and whose other
// control characters rsyslog writes as `#ooo` escapes; those escapes are left as they
// are (a literal `#012` in a subject is indistinguishable from an escaped line feed, so
// neither ever becomes a line break).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "maillog/line_parser.h"
#include "maillog/line_sink.h"

namespace mw {

class SyslogLineSink final : public LineSink {
 public:
  struct Limits {
    // Entries whose parts are still coming, each from its own Exim process. Exim writes
    // an entry's parts one after the other, so only processes logging at the same
    // moment wait together; the one waiting longest is dropped for a new one beyond this.
    size_t maxWaiting = 32;
    // The bytes of one entry: Exim's log buffer bounds what it writes in one entry.
    size_t maxEntryBytes = kMaxEntryBytes;
  };

  // What was done with the lines handed in.
  struct Counts {
    uint64_t eximLines = 0;       // Exim's lines handed on (a joined entry may give several)
    uint64_t otherLines = 0;      // other programs' lines, and lines not in a syslog format
    uint64_t unstamped = 0;       // tagged exim/exim4 but not starting with Exim's stamp
    uint64_t droppedParts = 0;    // parts of entries that did not complete, and stray parts
    uint64_t droppedEntries = 0;  // entries begun whose parts did not all come in order
    uint64_t duplicates = 0;      // the reject log's copies of Exim's entries
  };

  // `next` must outlive the sink. Same thread rules as `next`: the follower's task only.
  explicit SyslogLineSink(LineSink& next) : SyslogLineSink(next, Limits{}) {}
  SyslogLineSink(LineSink& next, Limits limits);

  // One line of the syslog file. An Exim line goes on at once; a part waits for the rest
  // of its entry, which goes on when its last part arrives. Each entry handed on is
  // followed by next.EndOfRead(). An entry that does not
  // complete is dropped whole and counted (none of its lines goes on): when its
  // process starts another entry or logs a single line, when a part is missing or out of
  // order, when it grows past maxEntryBytes, or when maxWaiting others are newer.
  void ProcessLine(std::string_view line) override;
  // Passes on (entries already end in one). Waiting parts keep waiting: rsyslog may not
  // have written the rest yet.
  void EndOfRead() override;
  void BeginRead(bool catchUp) override { next_.BeginRead(catchUp); }

  const Counts& counts() const { return counts_; }
  // Entries whose parts are still coming, and their parts so far.
  size_t Waiting() const { return waiting_.size(); }
  size_t WaitingParts() const;

 private:
  struct Entry {
    std::string key;  // host and process number
    uint32_t total = 0;
    uint32_t next = 0;  // the number of the part expected next
    uint64_t started = 0;
    size_t parts = 0;
    std::string text;
  };

  void takePart(std::string_view key, uint32_t index, uint32_t total, char mark,
                std::string_view text);
  // Hands on the lines of a whole entry of the process `key`, unless it is the reject
  // log's copy of the entry before.
  void handOn(std::string_view key, std::string_view text);
  Entry* find(std::string_view key);
  // Drops waiting_[i] as incomplete; release: removes it, keeping its buffer.
  void drop(size_t i);
  void release(size_t i);

  LineSink& next_;
  const Limits limits_;
  Counts counts_;
  uint64_t started_ = 0;
  std::vector<Entry> waiting_;
  std::vector<std::string> spare_;  // text buffers of finished entries, kept for reuse
  std::string key_;
  // The first line of the last entry handed on, for the processes that logged last.
  struct Recent {
    uint64_t key = 0;  // hash of host and process number
    bool used = false;
    std::string first;
  };
  std::array<Recent, 8> recent_;
  size_t nextRecent_ = 0;
};

}  // namespace mw
