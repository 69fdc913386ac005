/*
 * Creates and migrates the tables, tells which columns emailreports has, and builds the SQL
 * expression for a row's kind. The migration and both column checks use the same reading of the
 * table's columns, made afresh at each call, so a column added in between is seen by the next one.
 * KindSQL asks the database nothing; its caller passes in what HasTypedColumns found.
 */
#include "store/schema.h"

#include <set>

#include "finding/finding.h"
#include "store/sqlite.h"

namespace mw {
namespace {

Result<std::set<std::string>> ColumnsOf(sqlite3* db) {
  Statement st(db, "SELECT name FROM pragma_table_info('emailreports')");
  if (st.get() == nullptr) return SqliteError(db);
  std::set<std::string> names;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) names.insert(ColumnText(st.get(), 0));
  if (rc != SQLITE_DONE) return SqliteError(db);
  return names;
}

// An SQL string literal of `text`.
std::string Quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    // A quote inside an SQL literal is written twice: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

Status AddTypedColumns(sqlite3* db) {
  Result<std::set<std::string>> have = ColumnsOf(db);
  if (!have.ok()) return Wrap("read the columns of emailreports", have.error());
  for (const AddedColumn& c : kTypedColumns) {
    // SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a duplicate name, so skipping the
    // columns already there is what lets this run at every open.
    if (have.value().contains(c.name)) continue;
    const std::string sql =
        std::string("ALTER TABLE emailreports ADD COLUMN ") + c.name + " " + c.definition;
    if (Status s = ExecSql(db, sql); !s.ok())
      return Wrap(std::string("add column ") + c.name, s.error());
  }
  return OkStatus();
}

}  // namespace

Status MakeSchema(sqlite3* db) {
  // One transaction: two services starting on one file never both add a column.
  if (Status s = ExecSql(db, "BEGIN IMMEDIATE"); !s.ok()) return s;
  Status s;
  for (std::string_view sql : {kCreateTableSQL, kCreateMessagesTableSQL, kCreateMessagesIndexSQL}) {
    if (s = ExecSql(db, sql); !s.ok()) break;
  }
  // Comes after the CREATE statements, because ALTER TABLE needs emailreports to exist.
  if (s.ok()) s = AddTypedColumns(db);
  if (s.ok()) s = ExecSql(db, "COMMIT");
  // Some errors make SQLite roll back by itself; autocommit is then on again and a ROLLBACK would
  // fail. Its result is dropped so that the caller gets the error of the step that failed.
  if (!s.ok() && !sqlite3_get_autocommit(db)) (void)ExecSql(db, "ROLLBACK");
  return s;
}

Result<bool> HasTypedColumns(sqlite3* db) {
  Result<std::set<std::string>> have = ColumnsOf(db);
  if (!have.ok()) return have.error();
  for (const char* name : {"kind", "account", "uid"}) {
    if (!have.value().contains(name)) return false;
  }
  return true;
}

Result<bool> HasColumn(sqlite3* db, std::string_view name) {
  Result<std::set<std::string>> have = ColumnsOf(db);
  if (!have.ok()) return have.error();
  return have.value().contains(std::string(name));
}

std::string KindSQL(bool typed_columns) {
  std::string by_texts = "CASE";
  for (FindingKind kind : {FindingKind::kLocalScript, FindingKind::kLocalRelay,
                           FindingKind::kAuthenticated, FindingKind::kForgedLogLines}) {
    const std::string_view label = kind == FindingKind::kLocalScript     ? kSourceLocalDirectory
                                   : kind == FindingKind::kLocalRelay    ? kSourceLocalRelay
                                   : kind == FindingKind::kAuthenticated ? kSourceAuthenticated
                                                                         : kSourceForgedLogLines;
    by_texts += " WHEN source = " + Quoted(label) + " THEN " + Quoted(FindingKindName(kind));
  }
  // CASE takes the first match, so a source label wins over the remarks, which are looked at only
  // when no label fits.
  by_texts += " WHEN remarks = " + Quoted(kRemarksDirectSmtp) + " THEN " +
              Quoted(FindingKindName(FindingKind::kDirectSmtp)) + " ELSE " +
              Quoted(FindingKindName(FindingKind::kOther)) + " END";
  if (!typed_columns) return "(" + by_texts + ")";
  return "COALESCE(kind, " + by_texts + ")";
}

}  // namespace mw
