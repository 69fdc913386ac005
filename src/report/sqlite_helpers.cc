/*
 * Runs SQL text and turns a failure into an Error.
 */
#include "report/sqlite_helpers.h"

#include <string>

namespace mw {

Status ExecSql(sqlite3* db, std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view may lack.
  const std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return err;
  }
  return OkStatus();
}

}  // namespace mw
