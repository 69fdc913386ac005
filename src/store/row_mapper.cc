/*
 * Builds the select list for whole rows of emailreports and turns a result row into a
 * StoredFinding. The two functions are tied by column position alone: ReadRow reads columns 0 to
 * 14 by number, so the list and the numbers have to change together. Columns an older table lacks
 * are selected as NULL, which keeps every later position where it was.
 */
#include "store/row_mapper.h"

#include "store/schema.h"
#include "store/sqlite.h"

namespace mw {

Result<std::string> RowColumnsSQL(sqlite3* db) {
  Result<bool> typed = HasTypedColumns(db);
  if (!typed.ok()) return typed.error();
  Result<bool> submitter = HasColumn(db, "submitter");
  if (!submitter.ok()) return submitter.error();
  return "id, time, reference_id, source, sender, cwd, authsender, timeinterval, remarks, "
         "transaction_log, action, " +
         KindSQL(typed.value()) + (typed.value() ? ", account, uid" : ", NULL, NULL") +
         (submitter.value() ? ", submitter" : ", NULL");
}

StoredFinding ReadRow(sqlite3_stmt* st) {
  StoredFinding row;
  row.id = sqlite3_column_int64(st, 0);
  Finding& f = row.finding;
  f.time = ColumnText(st, 1);
  f.reference_id = ColumnText(st, 2);
  f.source = ColumnText(st, 3);
  f.sender = ColumnText(st, 4);
  f.cwd = ColumnText(st, 5);
  f.authsender = ColumnText(st, 6);
  f.timeinterval = ColumnText(st, 7);
  f.remarks = ColumnText(st, 8);
  f.transaction_log = ColumnText(st, 9);
  if (sqlite3_column_type(st, 10) != SQLITE_NULL) row.action = ColumnText(st, 10);
  f.kind = FindingKindNamed(ColumnText(st, 11));
  f.account = ColumnText(st, 12);
  // NULL has to leave f.uid as it is: sqlite3_column_int64 would turn it into 0, which is a real
  // UID.
  if (sqlite3_column_type(st, 13) == SQLITE_INTEGER) f.uid = sqlite3_column_int64(st, 13);
  f.submitter = ColumnText(st, 14);
  return row;
}

}  // namespace mw
