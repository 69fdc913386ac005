/*
 * Collects the figures of a report from the event database: a total, counts per hour and class,
 * ranked lists and the latest rows. ReadReportData first builds SQL expressions that suit the
 * columns the table has, then runs its queries one after another inside a single transaction, each
 * with a lambda that turns result rows into entries of ReportData. One status is carried through
 * them: the first failure skips the remaining queries and is returned once the transaction has
 * been ended.
 */
#include "store/report_data.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <string_view>

#include "finding/finding.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace mw {
namespace {

// The class of a row, as SQL over its columns: its kind, or "other" for a kind the
// report has no class for (forged log lines, rows of another program).
std::string ClassSQL(bool typed_columns) {
  std::string in;
  for (const char* c : kReportClasses) {
    // Left out of the IN list because the ELSE branch yields it. A NULL kind ends there too, since
    // NULL IN (...) is not true.
    if (std::string_view(c) == "other") continue;
    in += (in.empty() ? "'" : ", '") + std::string(c) + "'";
  }
  const std::string kind = KindSQL(typed_columns);
  return "CASE WHEN " + kind + " IN (" + in + ") THEN " + kind + " ELSE 'other' END";
}

// Owns the connection, so that ReadReportData can return from anywhere without closing it. Query
// finalizes its statement before it returns; sqlite3_close would refuse to close a connection that
// still has one.
class Db {
 public:
  explicit Db(sqlite3* db) : db_(db) {}
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs `sql` with ?1 = since and ?2 = limit, calling `row` for each result row.
  Status Query(const std::string& sql, const ReportQuery& q, int64_t limit,
               const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      Error e(sqlite3_errmsg(db_));
      sqlite3_finalize(s);
      return e;
    }
    sqlite3_bind_text(s, 1, q.since.data(), static_cast<int>(q.since.size()), SQLITE_TRANSIENT);
    // BEGIN and COMMIT come through here without parameters: the bind of ?1 then fails with a
    // range error that is ignored, and this check skips ?2 for them and for queries without a
    // LIMIT.
    if (sqlite3_bind_parameter_count(s) >= 2) sqlite3_bind_int64(s, 2, limit);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return Error(sqlite3_errmsg(db_));
    return OkStatus();
  }

 private:
  sqlite3* db_;
};

}  // namespace

Result<ReportData> ReadReportData(const std::string& db_path, const ReportQuery& q) {
  struct stat st;
  // Checked before SQLite is asked, so that a missing file is reported with its path and the
  // system's error.
  if (::stat(db_path.c_str(), &st) != 0) return SystemError(db_path, errno);
  Result<sqlite3*> opened = OpenReadOnlyDatabase(db_path, 5000);
  if (!opened.ok()) return opened.error();
  sqlite3* raw = opened.value();
  Db db(raw);
  Result<bool> typed = HasTypedColumns(raw);
  if (!typed.ok()) return typed.error();
  const std::string cls = ClassSQL(typed.value());
  const std::string direct = KindSQL(typed.value()) + " = '" +
                             std::string(FindingKindName(FindingKind::kDirectSmtp)) + "'";
  // A direct-SMTP row's account and UID: the typed columns, and for rows stored before
  // them, the texts the row kept them in (sender and source).
  const std::string account = typed.value() ? "COALESCE(account, sender)" : "sender";
  // The cast makes both sources of the value text, so a typed uid 1001 and an older row whose
  // source is '1001' fall into the same group. COALESCE falls back only on NULL, not on an empty
  // text.
  const std::string uid = typed.value() ? "COALESCE(CAST(uid AS TEXT), source)" : "source";
  // LIMIT 0 selects nothing, so a top of 0 leaves the ranked lists empty; it does not mean "no
  // limit" as in ReadFindings.
  const auto top = static_cast<int64_t>(q.top);
  ReportData d;
  // One read transaction: every query sees the same rows while the service inserts.
  if (Status s = db.Query("BEGIN", q, 0, [](sqlite3_stmt*) {}); !s.ok()) return s.error();
  // A plain BEGIN takes no snapshot yet; this first SELECT fixes the rows that the later queries
  // see.
  Status s = db.Query("SELECT count(*) FROM emailreports WHERE time >= ?1", q, 0,
                      [&](sqlite3_stmt* r) { d.total = sqlite3_column_int64(r, 0); });
  if (s.ok()) {
    // The first 13 characters of a stamp are its date and hour: "2024-05-01 13:45:10" counts under
    // "2024-05-01 13". An hour without findings gets no entry, so a consumer must fill the gaps
    // itself.
    s = db.Query("SELECT substr(time, 1, 13) AS h, " + cls +
                     " AS c, count(*) FROM emailreports WHERE time >= ?1 GROUP BY h, c "
                     "ORDER BY h, c",
                 q, 0, [&](sqlite3_stmt* r) {
                   d.hours.push_back(
                       HourCount{ColumnText(r, 0), ColumnText(r, 1), sqlite3_column_int64(r, 2)});
                 });
  }
  // `key` and `where` become part of the SQL text, so pass only fixed strings here; values belong
  // in bound parameters. The condition != '' drops NULL as well as empty keys, and equal counts
  // are ordered by key, so the cut at the limit is repeatable.
  auto top_list = [&](const std::string& key, const std::string& where,
                      std::vector<TopEntry>& out) {
    return db.Query("SELECT " + key + ", group_concat(DISTINCT " + cls +
                        "), count(*) AS n, max(time) FROM emailreports WHERE time >= ?1 AND " +
                        where + " GROUP BY " + key + " ORDER BY n DESC, " + key + " LIMIT ?2",
                    q, top, [&](sqlite3_stmt* r) {
                      out.push_back(TopEntry{ColumnText(r, 0), ColumnText(r, 1),
                                             sqlite3_column_int64(r, 2), ColumnText(r, 3)});
                    });
  };
  if (s.ok()) s = top_list("sender", "sender != ''", d.topSenders);
  if (s.ok()) s = top_list("cwd", "cwd != ''", d.topDirectories);
  // This query names the columns account and kind directly, so it runs only where they exist;
  // otherwise d.accounts stays empty.
  if (s.ok() && typed.value()) {
    // A comparison yields 1 or 0, so the sum counts the rows of that kind: 5 rows of which 2 match
    // give 5 and 2.
    s = db.Query("SELECT account, count(*) AS n, sum(kind = '" +
                     std::string(FindingKindName(FindingKind::kAccount)) +
                     "'), group_concat(DISTINCT " + cls +
                     "), max(time) FROM emailreports WHERE time >= ?1 AND account IS NOT NULL "
                     "AND account != '' GROUP BY account ORDER BY n DESC, account LIMIT ?2",
                 q, top, [&](sqlite3_stmt* r) {
                   d.accounts.push_back(AccountSummary{ColumnText(r, 0), sqlite3_column_int64(r, 1),
                                                       sqlite3_column_int64(r, 2), ColumnText(r, 3),
                                                       ColumnText(r, 4)});
                 });
  }
  if (s.ok()) {
    // One entry per pair of account and uid. Three rows with authsender x, x and y give a count of
    // 3 and a distinct count of 2; NULLs are left out of the latter.
    s = db.Query("SELECT " + account + " AS a, " + uid +
                     " AS u, count(*) AS n, count(DISTINCT authsender), max(time) FROM "
                     "emailreports WHERE time >= ?1 AND " +
                     direct + " GROUP BY a, u ORDER BY n DESC, a LIMIT ?2",
                 q, top, [&](sqlite3_stmt* r) {
                   d.directAccounts.push_back(DirectSmtpAccount{
                       ColumnText(r, 0), ColumnText(r, 1), sqlite3_column_int64(r, 2),
                       sqlite3_column_int64(r, 3), ColumnText(r, 4)});
                 });
  }
  if (s.ok()) {
    // The same rows split by cwd instead of uid: an account with 4 rows in one directory and 2 in
    // another gets two entries here.
    s = db.Query(
        "SELECT " + account +
            " AS a, cwd, count(*) AS n, max(time) FROM emailreports WHERE "
            "time >= ?1 AND " +
            direct + " GROUP BY a, cwd ORDER BY n DESC, a, cwd LIMIT ?2",
        q, top, [&](sqlite3_stmt* r) {
          d.directProcesses.push_back(DirectSmtpProcess{
              ColumnText(r, 0), ColumnText(r, 1), sqlite3_column_int64(r, 2), ColumnText(r, 3)});
        });
  }
  if (s.ok()) {
    // Stamps have a resolution of one second, so id decides between rows of the same second. The
    // lambda reads columns by position: change the SELECT list and the indexes together.
    s = db.Query(
        "SELECT id, time, reference_id, source, sender, cwd, authsender, timeinterval, "
        "remarks, " +
            cls +
            " FROM emailreports WHERE time >= ?1 ORDER BY time DESC, id DESC "
            "LIMIT ?2",
        q, static_cast<int64_t>(q.latest), [&](sqlite3_stmt* r) {
          d.latest.push_back(LatestRow{.id = sqlite3_column_int64(r, 0),
                                       .time = ColumnText(r, 1),
                                       .reference_id = ColumnText(r, 2),
                                       .source = ColumnText(r, 3),
                                       .sender = ColumnText(r, 4),
                                       .cwd = ColumnText(r, 5),
                                       .authsender = ColumnText(r, 6),
                                       .timeinterval = ColumnText(r, 7),
                                       .remarks = ColumnText(r, 8),
                                       .cls = ColumnText(r, 9)});
        });
  }
  // A read transaction has nothing to keep: a failed COMMIT changes nothing.
  (void)db.Query("COMMIT", q, 0, [](sqlite3_stmt*) {});
  // Tested only after the COMMIT; on failure the partly filled `d` is discarded.
  if (!s.ok()) return s.error();
  return d;
}

}  // namespace mw
