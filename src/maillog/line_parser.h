// Exim main-log line parser and the transaction table.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/recency_list.h"
#include "common/string_hash.h"
#include "config/app_config.h"
#include "log/logger.h"
#include "maillog/arrival_handler.h"
#include "maillog/arrival_line.h"
#include "maillog/email_transaction.h"
#include "maillog/line_scan.h"
#include "platform/clock.h"

namespace mw {

// Unicode White_Space trimmed from both ends (UTF-8; invalid bytes are not space).
std::string_view TrimUnicodeSpace(std::string_view s);

class LineParser {
 public:
  // `clock`, `rules` and `logger` must outlive the parser. The table holds at most
  // `maxRecords` messages (at least 1): a new message beyond that drops the message
  // that was idle longest, and the first such drop writes one record to `logger`.
  LineParser(const Clock& clock, ArrivalHandler& rules, Logger& logger,
             size_t maxRecords = static_cast<size_t>(kDefaultMaxTrackedMessages));
  LineParser(const LineParser&) = delete;
  LineParser& operator=(const LineParser&) = delete;

  // Handles one log line (without its terminator). Called on the log-monitor task
  // only, in file order. Takes transactionStoreLock for a message line and holds it
  // through the hand-over of an arrival to the rules.
  void ProcessLine(std::string_view line);

  // Drops records idle for longer than maxAge (strictly). Called by housekeeping;
  // holds transactionStoreLock for the sweep and takes no other lock. Costs time for
  // the records it drops only.
  void CleanupStuckTransactions(std::chrono::nanoseconds maxAge);

  // The number of records held. Any thread.
  size_t TransactionCount() const;

  // Test-only inspection; the service never calls these. A record holds what the table
  // keeps of a message between its lines: MessageID, Timestamp, CWD, Status and
  // LastActive (the other fields of an arrival go to the rules and are not kept).
  std::optional<EmailTransaction> FindTransaction(std::string_view id) const;
  // Log-monitor task only.
  const std::string& PendingCWD() const { return pendingCWD; }

 private:
  // What the table keeps of one message. Entries are linked from the one idle longest
  // to the one touched last, so the sweep and the cap drop from the front.
  struct Entry {
    MonoTime LastActive{};
    std::array<char, 19> Timestamp{};  // "YYYY-MM-DD HH:MM:SS" of its first line
    bool arrived = false;              // an arrival line of this message was handled
    bool completed = false;            // its Completed line was handled
    std::string CWD;                   // attached by a line before its arrival
    Entry* older = nullptr;
    Entry* newer = nullptr;
    const std::string* id = nullptr;  // the entry's key in the table
  };
  using Store = StringMap<Entry>;

  // The entry of `id`, created (after dropping the idle-longest one when the table is
  // full) when absent. Requires transactionStoreLock.
  Entry& entryFor(std::string_view id, std::string_view time);
  void dropOldest();
  // Fills arrival_ from the arrival line and its entry.
  void readArrival(std::string_view line, const LineMatch& m, Entry& e);

  const Clock& clock_;
  ArrivalHandler& rules_;
  Logger& logger_;
  const size_t maxRecords_;

  mutable std::mutex transactionStoreLock;
  // Message ID -> entry. Guarded by transactionStoreLock, entries and links included.
  Store transactionStore;
  RecencyList<Entry> byIdle_;  // guarded by transactionStoreLock
  bool capRecorded_ = false;   // guarded by transactionStoreLock
  // Entries the sweep removed, kept for the next new messages: in steady traffic a new
  // message then costs no allocation. Bounded in number. Guarded by the lock.
  std::vector<Store::node_type> spareRecords;
  static constexpr size_t kMaxSpareRecords = 4096;
  // The record an arrival is handed over in; its strings keep their storage from one
  // arrival to the next. Guarded by transactionStoreLock.
  EmailTransaction arrival_;
  // Directory of the latest directory line not yet attached to a record. Log-monitor
  // task only, so unguarded.
  std::string pendingCWD;
};

}  // namespace mw
