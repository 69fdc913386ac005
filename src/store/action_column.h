// Writing what an automatic action did into a stored row's `action` column.
//
// Only the actions' task writes it, by row id, through a connection of its own; the
// insert statement and every other column stay as the event store writes them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mw {

// Where action texts go; tests record them.
class ActionColumnWriter {
 public:
  virtual ~ActionColumnWriter() = default;
  // Sets the action column of row `id` to `text`. Errors carry SQLite's text.
  virtual Status SetAction(int64_t id, std::string_view text) = 0;
};

class ActionColumn final : public ActionColumnWriter {
 public:
  // Opens the existing database at `path` for writing, with the store's busy timeout
  // (5000 ms). Errors: "open <path>: <cause>".
  static Result<std::unique_ptr<ActionColumn>> Open(const std::string& path);
  ~ActionColumn() override;
  ActionColumn(const ActionColumn&) = delete;
  ActionColumn& operator=(const ActionColumn&) = delete;

  // Not for concurrent use from several threads.
  Status SetAction(int64_t id, std::string_view text) override;

 private:
  explicit ActionColumn(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  sqlite3_stmt* update_ = nullptr;  // prepared on first use
};

}  // namespace mw
