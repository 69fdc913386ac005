// Reading stored findings back, for the tasks that hand them on (alerts, actions).
//
// A reader has a read-only connection of its own to the event database, so it never
// takes the writer's lock: in WAL mode readers and the one writer do not wait for each
// other. Its busy timeout is short (a checkpoint or another program's exclusive lock
// makes a read fail quickly, and the caller tries again later).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "finding/finding.h"
#include "store/row_mapper.h"

namespace mw {

// What tells one event database from another, read in one snapshot.
struct DatabaseState {
  // The random id the database got when it was made (table mailwarden_meta); empty for
  // a file made before the table existed, until the service's writer opens it.
  std::string id;
  // The file the service's writer opened last ("<device>:<inode>") and the highest id
  // used then: the rows up to it were there before the writer opened that file.
  std::string writerFile;
  int64_t rowsBeforeWriter = 0;
  int64_t sequence = 0;  // the highest id ever used (sqlite_sequence), deleted rows too
  int64_t lastId = 0;    // the highest id present
};

// A digest of the columns the service writes (not `action`): two rows of the same id
// with the same digest are, in practice, the same finding.
uint64_t RowFingerprint(const Finding& f);

class StoredRows {
 public:
  // Opens the database at `path` read-only. It must exist (the store creates it first).
  static Result<std::unique_ptr<StoredRows>> Open(const std::string& path);
  ~StoredRows();
  StoredRows(const StoredRows&) = delete;
  StoredRows& operator=(const StoredRows&) = delete;

  // Up to `limit` rows with an id above `last_id`, in id order, as ReadRow gives them.
  // Not for concurrent use from several threads.
  Result<std::vector<StoredFinding>> RowsAfter(int64_t last_id, size_t limit);
  // The highest id in the table, 0 when it is empty.
  Result<int64_t> LastId();
  // The message IDs stored with the row `id` (Finding::messages), in their order; empty
  // for a row stored without any.
  Result<std::vector<std::string>> MessagesOf(int64_t id);
  // The row `id`, or nullopt when there is none.
  Result<std::optional<StoredFinding>> Row(int64_t id);
  Result<DatabaseState> State();

 private:
  explicit StoredRows(sqlite3* db) : db_(db) {}
  Status prepare();
  // Runs `st` (bound by the caller) and collects its rows in RowsAfter's column order.
  Result<std::vector<StoredFinding>> collect(sqlite3_stmt* st);

  sqlite3* db_;
  std::string columns_;  // RowColumnsSQL, read when the statements are prepared
  sqlite3_stmt* after_ = nullptr;
  sqlite3_stmt* last_ = nullptr;
  sqlite3_stmt* messages_ = nullptr;  // prepared on first use: only holds read it
};

}  // namespace mw
