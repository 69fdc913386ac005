// Two small pieces over SQLite's C interface that the event database's users share.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "common/result.h"

namespace mw {

// Runs `sql` (statements without result rows); SQLite's own message on failure.
Status ExecSql(sqlite3* db, std::string_view sql);

// One prepared statement, finalized when it goes. get() is null when preparing failed;
// sqlite3_errmsg then says why.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace mw
