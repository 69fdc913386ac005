/*
 * Keeps each channel's delivery progress as bare ids, with nothing in a row to tell the mark from
 * the ids ahead of it. Save therefore writes no id below the mark, and Load reads in ascending
 * order and takes the first as the mark. ForgetMark works without an object, on a short-lived
 * connection.
 */
#include "store/delivery_marks.h"

#include "store/schema.h"
#include "store/sqlite.h"

namespace mw {

void ForgetMark(const std::string& path, const std::string& channel) {
  Result<sqlite3*> db = OpenReadWriteDatabase(path, 2000, SQLITE_OPEN_NOMUTEX);
  if (!db.ok()) return;
  {
    Statement del(db.value(), "DELETE FROM alert_delivery WHERE channel = ?");
    if (del.get() != nullptr) {
      sqlite3_bind_text(del.get(), 1, channel.data(), static_cast<int>(channel.size()),
                        SQLITE_TRANSIENT);
      (void)sqlite3_step(del.get());
    }
  }
  sqlite3_close(db.value());
}

Result<std::unique_ptr<DeliveryMarks>> DeliveryMarks::Open(const std::string& path) {
  // The store's writer holds the lock only for one insert at a time.
  Result<sqlite3*> db = OpenReadWriteDatabase(path, 2000, SQLITE_OPEN_NOMUTEX);
  if (!db.ok()) return Wrap("open " + path, db.error());
  // Owned from here on, so a failed table creation below closes the connection through the
  // destructor.
  std::unique_ptr<DeliveryMarks> marks(new DeliveryMarks(db.value()));
  if (Status s = ExecSql(db.value(), kCreateDeliverySQL); !s.ok()) {
    return Wrap("create table alert_delivery", s.error());
  }
  return marks;
}

DeliveryMarks::~DeliveryMarks() { sqlite3_close(db_); }

Result<ChannelMark> DeliveryMarks::Load(const std::string& channel) {
  Statement st(db_, "SELECT id FROM alert_delivery WHERE channel = ? ORDER BY id");
  if (st.get() == nullptr) return Error(sqlite3_errmsg(db_));
  sqlite3_bind_text(st.get(), 1, channel.data(), static_cast<int>(channel.size()),
                    SQLITE_TRANSIENT);
  ChannelMark m;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(st.get(), 0);
    // Rows 7, 9 and 12 give mark 7 and ahead {9, 12}; no rows leave known false.
    if (!m.known) {
      m.known = true;
      m.mark = id;
    } else {
      m.ahead.insert(id);
    }
  }
  if (rc != SQLITE_DONE) return Wrap("read alert_delivery", Error(sqlite3_errmsg(db_)));
  return m;
}

Status DeliveryMarks::Save(const std::string& channel, int64_t mark,
                           const std::set<int64_t>& ahead) {
  // Takes the write lock at once, so a busy database fails here, before anything needs undoing.
  if (Status s = ExecSql(db_, "BEGIN IMMEDIATE"); !s.ok())
    return Wrap("save alert_delivery", s.error());
  Statement del(db_, "DELETE FROM alert_delivery WHERE channel = ?");
  Statement ins(db_, "INSERT OR IGNORE INTO alert_delivery (channel, id) VALUES (?, ?)");
  bool ok = del.get() != nullptr && ins.get() != nullptr;
  if (ok) {
    sqlite3_bind_text(del.get(), 1, channel.data(), static_cast<int>(channel.size()),
                      SQLITE_TRANSIENT);
    ok = sqlite3_step(del.get()) == SQLITE_DONE;
  }
  auto insert = [&](int64_t id) {
    // A statement that has been stepped accepts new bindings only after a reset.
    sqlite3_reset(ins.get());
    sqlite3_bind_text(ins.get(), 1, channel.data(), static_cast<int>(channel.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins.get(), 2, id);
    return sqlite3_step(ins.get()) == SQLITE_DONE;
  };
  if (ok) ok = insert(mark);
  // Skips ids the mark has reached: mark 10 with ahead {8, 10, 12} stores 10 and 12. A stored 8
  // would be loaded as the mark.
  for (auto it = ahead.upper_bound(mark); ok && it != ahead.end(); ++it) ok = insert(*it);
  if (!ok) {
    // Copied before the ROLLBACK, which replaces the connection's error message.
    Error err(sqlite3_errmsg(db_));
    (void)ExecSql(db_, "ROLLBACK");
    return Wrap("save alert_delivery", err);
  }
  // A COMMIT that fails as busy leaves the transaction open, and the next BEGIN would fail without
  // the ROLLBACK.
  if (Status s = ExecSql(db_, "COMMIT"); !s.ok()) {
    (void)ExecSql(db_, "ROLLBACK");
    return Wrap("save alert_delivery", s.error());
  }
  return OkStatus();
}

}  // namespace mw
