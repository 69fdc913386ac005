// Exim main-log line parser and the transaction table.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/recency_list.h"
#include "common/string_hash.h"
#include "common/thread_annotations.h"
#include "config/app_config.h"
#include "finding/finding_sink.h"
#include "log/logger.h"
#include "maillog/arrival_handler.h"
#include "maillog/arrival_line.h"
#include "maillog/directory_pairing.h"
#include "maillog/email_transaction.h"
#include "maillog/forged_lines.h"
#include "maillog/line_scan.h"
#include "maillog/line_sink.h"
#include "maillog/log_paced_clock.h"
#include "platform/clock.h"
#include "platform/directory_owners.h"

namespace mw {

struct ParserParts {
  // Owners of working directories (null: unknown, as in a replay of an old log).
  DirectoryOwners* owners = nullptr;
  // Where the finding of a forged stretch goes (null: only its service-log record).
  FindingSink* findings = nullptr;
  // The clock that ages remembered owner lookups (null: the parser's). The file system
  // changes on the system's time, also while the parser runs on the log's.
  const Clock* lookupClock = nullptr;
  // Told of each line as it is handled, before its handling reads the parser's clock
  // (null: none); the parser's clock, when the live service counts on the log's time.
  // Lines of a forged stretch are never handled, so they never move it.
  LogPacedClock* pacedClock = nullptr;
};

class LineParser {
 public:
  // `clock`, `rules` and `logger` must outlive the parser, and so must what `parts`
  // points to. The table holds at most `maxRecords` messages (at least 1): a new message
  // beyond that drops the message that was idle longest, and the first such drop writes
  // one record to `logger`.
  LineParser(const Clock& clock, ArrivalHandler& rules, Logger& logger,
             size_t maxRecords = static_cast<size_t>(kDefaultMaxTrackedMessages),
             ParserParts parts = {});
  LineParser(const LineParser&) = delete;
  LineParser& operator=(const LineParser&) = delete;

  // Handles one log line (without its terminator). Called on the log-monitor task
  // only, in file order. Takes store_mu_ for a message line and holds it
  // through the hand-over of an arrival to the rules.
  //
  // The lines pass ForgedLineStage first: after a directory line they are held back
  // until what follows it is known, up to kMaxEntryBytes after it or the end of the read
  // (EndOfRead). A stretch written by a directory name with line feeds, or one that
  // cannot be proven Exim's own, is not counted, and one finding of kind
  // kForgedLogLines names the directory (and the account behind it, when proven).
  void ProcessLine(std::string_view line);
  // The same with the line's stamp already read (ReadLogStamp of the same line).
  void ProcessLine(std::string_view line, const LogStamp& stamp);

  // The reader reached the end of what was written so far: Exim writes a log entry in
  // one write, so every held line can be decided now. Owners are looked up once per
  // name within a read (ReadOwnerLookups) and afresh after it. Log-monitor task only.
  void EndOfRead();

  // Drops records idle for longer than maxAge (strictly). Called by housekeeping;
  // holds store_mu_ for the sweep and takes no other lock. Costs time for
  // the records it drops only.
  void CleanupStuckTransactions(std::chrono::nanoseconds maxAge);

  // The number of records held. Any thread.
  size_t TransactionCount() const;

  // Test-only inspection; the service never calls these. A record holds what the table
  // keeps of a message between its lines: MessageID, Timestamp, Status and
  // LastActive (the other fields of an arrival go to the rules and are not kept).
  std::optional<EmailTransaction> FindTransaction(std::string_view id) const;
  // Directories waiting for their submission. Log-monitor task only.
  size_t WaitingDirectories() const { return pairing_.Waiting(); }
  // Lines held back. Log-monitor task only.
  size_t HeldLines() const { return stage_.HeldLines(); }

 private:
  // What the table keeps of one message. Entries are linked from the one idle longest
  // to the one touched last, so the sweep and the cap drop from the front.
  struct Entry {
    MonoTime lastActive{};
    std::array<char, 19> timestamp{};  // "YYYY-MM-DD HH:MM:SS" of its first line
    bool arrived = false;              // an arrival line of this message was handled
    bool completed = false;            // its Completed line was handled
    // What its arrival counted under (EmailTransaction::CountedUnder), or, for a message
    // that never arrived ("no recipients found"), the submission its directory line
    // made: where Exim's bounce of it counts. Its storage is kept when the entry is
    // reused.
    std::string countedUnder;
    Entry* older = nullptr;
    Entry* newer = nullptr;
    const std::string* id = nullptr;  // the entry's key in the table
  };
  using Store = std::unordered_map<std::string, Entry, ShortKeyHash, std::equal_to<>>;

  // The entry of `id`, created (after dropping the idle-longest one when the table is
  // full) when absent.
  Entry& entryFor(std::string_view id, std::string_view time) MW_REQUIRES(store_mu_);
  void dropOldest() MW_REQUIRES(store_mu_);
  // Fills arrival_ from the arrival line and its entry.
  void readArrival(std::string_view line, const LineMatch& m, Entry& e) MW_REQUIRES(store_mu_);
  // A line that is no message line: Exim's "no recipients found in headers" of a
  // submission that will never arrive keeps that submission's directory with its ID.
  void handleNoRecipients(std::string_view line);
  // A line that is not held back, or no longer; `stamp` is its ReadLogStamp (a line is
  // read for its stamp once).
  void handleLine(std::string_view line, const LogStamp& stamp);
  // Tells the paced clock, when there is one, of the line about to be handled.
  void pace(std::string_view line, const LogStamp& stamp) {
    if (parts_.pacedClock != nullptr) parts_.pacedClock->OnLine(line, stamp);
  }
  void handleDirectory(const DirectoryLine& d);
  // What the forged-line stage hands on.
  class Judged final : public JudgedLines {
   public:
    explicit Judged(LineParser& parser) : parser_(parser) {}
    void Line(std::string_view line, const LogStamp& stamp) override {
      parser_.handleLine(line, stamp);
    }
    void Directory(std::string_view line, const LogStamp& stamp, const DirectoryLine& d) override {
      parser_.pace(line, stamp);
      parser_.handleDirectory(d);
    }
    void Forged(std::string_view line, const LogStamp& stamp) override {
      parser_.pace(line, stamp);
    }

   private:
    LineParser& parser_;
  };

  const Clock& clock_;
  ArrivalHandler& rules_;
  Logger& logger_;
  const size_t max_records_;

  mutable Mutex store_mu_;
  // Message ID -> entry. Guarded by store_mu_, entries and links included.
  Store store_ MW_GUARDED_BY(store_mu_);
  RecencyList<Entry> by_idle_ MW_GUARDED_BY(store_mu_);
  bool cap_recorded_ MW_GUARDED_BY(store_mu_) = false;
  // Entries the sweep removed, kept for the next new messages: in steady traffic a new
  // message then costs no allocation. Bounded in number.
  std::vector<Store::node_type> spare_records_ MW_GUARDED_BY(store_mu_);
  static constexpr size_t kMaxSpareRecords = 4096;
  // The record an arrival is handed over in; its strings keep their storage from one
  // arrival to the next.
  EmailTransaction arrival_ MW_GUARDED_BY(store_mu_);
  // Log-monitor task only, so unguarded: the forged-line stage in front of the parser
  // (it owns the owner lookups of a read) and the directories waiting for their
  // submissions.
  ParserParts parts_;
  Judged judged_{*this};
  ForgedLineStage stage_;
  DirectoryPairing pairing_;
};

}  // namespace mw
