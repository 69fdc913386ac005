// Exim main-log line parser and the transaction table.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/string_hash.h"
#include "maillog/arrival_handler.h"
#include "maillog/email_transaction.h"
#include "platform/clock.h"

namespace mw {

// Fills `record` from the KEY=value fields of `rest` (everything after an arrival
// flag): A= AuthUser, H= IP (only when an A= follows the bracketed address), P=
// Protocol, T= EmailSubject (through ExtractTField), U= User. The last occurrence of
// a key wins; fields whose keys are absent keep their values.
void extractKV(std::string_view rest, EmailTransaction& record);

// The subject after the first "T=" at a word boundary: a quoted text without its
// quotes, the words before " for " and an address, or one word. Empty when none.
std::string ExtractTField(std::string_view rest);

// Unicode White_Space trimmed from both ends (UTF-8; invalid bytes are not space).
std::string_view TrimUnicodeSpace(std::string_view s);

class LineParser {
 public:
  // `clock` and `rules` must outlive the parser.
  LineParser(const Clock& clock, ArrivalHandler& rules);
  LineParser(const LineParser&) = delete;
  LineParser& operator=(const LineParser&) = delete;

  // Handles one log line (without its terminator). Called on the log-monitor task
  // only, in file order. Takes transactionStoreLock for a message line and holds it
  // through the hand-over of an arrival to the rules.
  void ProcessLine(std::string_view line);

  // Drops records idle for longer than maxAge (strictly). Called by housekeeping;
  // holds transactionStoreLock for the sweep and takes no other lock.
  void CleanupStuckTransactions(std::chrono::nanoseconds maxAge);

  // The number of records held. Any thread.
  size_t TransactionCount() const;

  // Test-only inspection; the service never calls these.
  std::optional<EmailTransaction> FindTransaction(std::string_view id) const;
  // Log-monitor task only.
  const std::string& PendingCWD() const { return pendingCWD; }

 private:
  using Store = StringMap<EmailTransaction>;

  // A record with every field emptied, and small string storage kept for reuse.
  static void resetForReuse(Store::node_type& node);

  const Clock& clock_;
  ArrivalHandler& rules_;

  mutable std::mutex transactionStoreLock;
  // Message ID -> record. Guarded by transactionStoreLock, records included.
  Store transactionStore;
  // Records the sweep removed, emptied, kept for the next new messages: in steady
  // traffic a new message then costs no allocation (a record holds about ten strings).
  // Bounded in number, and strings that grew large are freed before a record is kept.
  // Guarded by transactionStoreLock.
  std::vector<Store::node_type> spareRecords;
  static constexpr size_t kMaxSpareRecords = 4096;
  static constexpr size_t kMaxSpareStringCapacity = 512;
  // Directory of the latest "cwd=" line not yet attached to a record. Log-monitor
  // task only, so unguarded.
  std::string pendingCWD;
};

}  // namespace mw
