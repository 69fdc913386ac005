/*
 * Answers a filter with one SELECT over emailreports, put together from fixed SQL pieces, and
 * returns the matching findings. The connection is asked first which columns the table has, since
 * the column list and the account condition depend on it; the filter's values are then bound. The
 * connection lives for one call, and each return after the open closes it.
 */
#include "store/finding_query.h"

#include <sqlite3.h>

#include <algorithm>

#include "store/row_mapper.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace mw {
namespace {

constexpr const char* kFilterSQL =
    " FROM emailreports "
    "WHERE (?1 = '' OR time >= ?1) "
    "AND (?2 = '' OR instr(lower(sender), lower(?2)) > 0 OR instr(lower(cwd), lower(?2)) > 0 "
    "OR instr(lower(authsender), lower(?2)) > 0) "
    "AND (?3 = '' OR trim(source) = trim(?3) COLLATE NOCASE) ";
// With the typed columns: the account filter. Without them no row has an account.
constexpr const char* kAccountSQL = "AND (?5 = '' OR account = ?5) ";
// Keeps ?5 in the statement so that the same bind works for both forms: an empty account lets rows
// through, any other matches none.
constexpr const char* kNoAccountSQL = "AND ?5 = '' ";
constexpr const char* kOrderSQL = "ORDER BY id DESC LIMIT ?4";

}  // namespace

Result<StoredFindings> ReadFindings(const std::string& path, const FindingFilter& filter) {
  Result<sqlite3*> opened = OpenReadOnlyDatabase(path, 5000);
  if (!opened.ok()) return opened.error();
  sqlite3* db = opened.value();
  Result<std::string> columns = RowColumnsSQL(db);
  if (!columns.ok()) {
    sqlite3_close(db);
    return columns.error();
  }
  Result<bool> typed = HasTypedColumns(db);
  if (!typed.ok()) {
    sqlite3_close(db);
    return typed.error();
  }
  const std::string sql = "SELECT " + columns.value() + kFilterSQL +
                          (typed.value() ? kAccountSQL : kNoAccountSQL) + kOrderSQL;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    Error err(sqlite3_errmsg(db));
    sqlite3_close(db);
    return err;
  }
  // An empty string has a non-null data(), so it binds as '' and switches its condition off; a
  // NULL there would match no row.
  const std::string* texts[] = {&filter.since, &filter.sender, &filter.source};
  for (int i = 0; i < 3; ++i) {
    sqlite3_bind_text(stmt, i + 1, texts[i]->data(), static_cast<int>(texts[i]->size()),
                      SQLITE_STATIC);
  }
  sqlite3_bind_text(stmt, 5, filter.account.data(), static_cast<int>(filter.account.size()),
                    SQLITE_STATIC);
  // One row beyond the limit tells whether it left any out.
  sqlite3_bind_int64(stmt, 4, filter.limit > 0 ? filter.limit + 1 : -1);
  StoredFindings out;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // With a limit of 10 the query asks for 11 rows, and the eleventh only sets `more`. The loop
    // still runs on to SQLITE_DONE, which the check below needs.
    if (filter.limit > 0 && static_cast<int64_t>(out.rows.size()) == filter.limit) {
      out.more = true;
      continue;
    }
    out.rows.push_back(ReadRow(stmt).finding);
  }
  if (rc != SQLITE_DONE) {
    Error err(sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return err;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  std::reverse(out.rows.begin(), out.rows.end());
  return out;
}

}  // namespace mw
