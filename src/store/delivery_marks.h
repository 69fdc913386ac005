// Where each alert channel remembers what it delivered: the table alert_delivery in the
// event database, beside emailreports (whose columns it never touches).
//
//   CREATE TABLE alert_delivery (channel TEXT NOT NULL, id INTEGER NOT NULL,
//                                PRIMARY KEY (channel, id))
//
// Per channel, the row with the smallest id is the mark: every finding up to it was
// delivered. Rows above the mark are findings delivered ahead of it (another sender's
// alert went out while an earlier finding waited for its quiet period); they go when the
// mark passes them, so the table stays a few rows per channel. The actions' task keeps
// its mark here too, under the name "actions".
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"

namespace mw {

struct ChannelMark {
  bool known = false;       // the channel has delivered (or started) before
  int64_t mark = 0;         // every finding up to this id is delivered
  std::set<int64_t> ahead;  // delivered findings above the mark
};

// Deletes the state saved under `channel` in the database at `path`, if there is one.
// Creates nothing; errors are ignored (a missing file or table holds no state).
void ForgetMark(const std::string& path, const std::string& channel);

class DeliveryMarks {
 public:
  // Opens the database at `path` (read-write, its own connection) and creates the table
  // when missing.
  static Result<std::unique_ptr<DeliveryMarks>> Open(const std::string& path);
  ~DeliveryMarks();
  DeliveryMarks(const DeliveryMarks&) = delete;
  DeliveryMarks& operator=(const DeliveryMarks&) = delete;

  Result<ChannelMark> Load(const std::string& channel);
  // Replaces the channel's state in one transaction.
  Status Save(const std::string& channel, int64_t mark, const std::set<int64_t>& ahead);

 private:
  explicit DeliveryMarks(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace mw
