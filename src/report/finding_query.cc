/*
 * Reads the newest findings that match a filter, over a read-only connection opened and closed
 * within the call. The query runs from the highest id down so that LIMIT keeps the latest rows,
 * and the list is reversed at the end, so callers get them oldest first.
 */
#include "report/finding_query.h"

#include <sqlite3.h>

#include <algorithm>

#include "report/read_only_db.h"

namespace mw {
namespace {

// An empty filter text switches its condition off. Times compare as text, so a since of
// "2026-12-15" admits "2026-12-15 03:21:00", the longer string being the greater. instr takes %
// and _ literally, unlike LIKE, and trim lets "local directory" match the label stored with a
// leading space.
constexpr const char* kSelectSQL =
    "SELECT time, reference_id, source, sender, cwd, authsender, timeinterval, remarks, "
    "transaction_log FROM emailreports "
    "WHERE (?1 = '' OR time >= ?1) "
    "AND (?2 = '' OR instr(lower(sender), lower(?2)) > 0 OR instr(lower(cwd), lower(?2)) > 0 "
    "OR instr(lower(authsender), lower(?2)) > 0) "
    "AND (?3 = '' OR trim(source) = trim(?3) COLLATE NOCASE) "
    "ORDER BY id DESC LIMIT ?4";

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  // Reading by pointer and length keeps any NUL bytes inside the text; SQL NULL comes back as a
  // null pointer and becomes empty text.
  const void* data = sqlite3_column_blob(stmt, column);
  const int size = sqlite3_column_bytes(stmt, column);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

Result<StoredFindings> ReadFindings(const std::string& path, const FindingFilter& filter) {
  Result<sqlite3*> opened = OpenReadOnlyDatabase(path, 5000);
  if (!opened.ok()) return opened.error();
  sqlite3* db = opened.value();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kSelectSQL, -1, &stmt, nullptr) != SQLITE_OK) {
    Error err(sqlite3_errmsg(db));
    sqlite3_close(db);
    return err;
  }
  // The order matches ?1 to ?3. SQLITE_STATIC makes no copy, which holds because the filter
  // outlives the statement.
  const std::string* texts[] = {&filter.since, &filter.sender, &filter.source};
  for (int i = 0; i < 3; ++i) {
    sqlite3_bind_text(stmt, i + 1, texts[i]->data(), static_cast<int>(texts[i]->size()),
                      SQLITE_STATIC);
  }
  // One row beyond the limit tells whether it left any out.
  sqlite3_bind_int64(stmt, 4, filter.limit > 0 ? filter.limit + 1 : -1);
  StoredFindings out;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (filter.limit > 0 && static_cast<int64_t>(out.rows.size()) == filter.limit) {
      out.more = true;
      // Going on instead of breaking out lets the loop end in SQLITE_DONE, which the check below
      // requires.
      continue;
    }
    out.rows.push_back(Finding{.time = ColumnText(stmt, 0),
                               .reference_id = ColumnText(stmt, 1),
                               .source = ColumnText(stmt, 2),
                               .sender = ColumnText(stmt, 3),
                               .cwd = ColumnText(stmt, 4),
                               .authsender = ColumnText(stmt, 5),
                               .timeinterval = ColumnText(stmt, 6),
                               .remarks = ColumnText(stmt, 7),
                               .transaction_log = ColumnText(stmt, 8)});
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
