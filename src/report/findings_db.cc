/*
 * Keeps a reader's place in a findings database whose file may be deleted or replaced.
 * FindingsDb::Follow opens the file now at the path and must have succeeded before rows are read.
 * ReadProgress remembers the database id, the last position and a fingerprint of the row there,
 * and Unchanged compares these with the database to tell whether the position still refers to the
 * same data.
 */
#include "report/findings_db.h"

#include <utility>

namespace mw {

FindingsDb::FindingsDb(std::string path, FileSystem& files)
    : path_(std::move(path)), files_(files) {}

void FindingsDb::Close() {
  rows_.reset();
  marks_.reset();
}

Status FindingsDb::Follow() {
  Result<FileInfo> now = files_.Stat(path_);
  if (!now.ok()) {
    // Deleted: the writer makes a new file at its next row.
    Close();
    return Wrap("stat " + path_, now.error());
  }
  // While the path still leads to the same file, the open connections are kept and generation_
  // stays as it is.
  if (rows_ && now.value().SameFile(file_)) return OkStatus();
  Close();
  Result<std::unique_ptr<StoredRows>> rows = StoredRows::Open(path_);
  if (!rows.ok()) return rows.error();
  Result<std::unique_ptr<DeliveryMarks>> marks = DeliveryMarks::Open(path_);
  if (!marks.ok()) return marks.error();
  // Members are set only once both opens have succeeded. After a failure rows_ is null, so the
  // next Follow tries again.
  rows_ = std::move(rows).value();
  marks_ = std::move(marks).value();
  file_ = now.value();
  ++generation_;
  return OkStatus();
}

Result<int64_t> FindingsDb::StartInReplacement() {
  Result<DatabaseState> state = rows_->State();
  if (!state.ok()) return state.error();
  // The file is identified as device:inode in decimal, such as "2049:131". If the writer recorded
  // this very file, reading starts after the rows that preceded it; otherwise it starts after the
  // last row.
  const std::string file = std::to_string(static_cast<uint64_t>(file_.dev)) + ":" +
                           std::to_string(static_cast<uint64_t>(file_.ino));
  if (state.value().writerFile == file) return state.value().rowsBeforeWriter;
  return state.value().lastId;
}

Status ReadProgress::Anchor(FindingsDb& db, int64_t pos) {
  Result<DatabaseState> state = db.rows().State();
  if (!state.ok()) return state.error();
  Result<std::optional<StoredFinding>> row = db.rows().Row(pos);
  if (!row.ok()) return row.error();
  // Both lookups come before any change, so a failed Anchor leaves the earlier progress intact.
  database_id_ = state.value().id;
  pos_ = pos;
  fingerprint_.reset();
  if (row.value()) fingerprint_ = RowFingerprint(row.value()->finding);
  return OkStatus();
}

void ReadProgress::Read(const StoredFinding& row) {
  pos_ = row.id;
  fingerprint_ = RowFingerprint(row.finding);
}

Result<bool> ReadProgress::Unchanged(FindingsDb& db) {
  Result<DatabaseState> state = db.rows().State();
  if (!state.ok()) return state.error();
  // A sequence below the position means that numbering began anew: position 40 cannot have been
  // reached where the sequence is 12.
  if (state.value().id != database_id_ || state.value().sequence < pos_) return false;
  Result<std::optional<StoredFinding>> row = db.rows().Row(pos_);
  if (!row.ok()) return row.error();
  // A row read and since deleted (retention) is no sign, with the sequence past it; a row
  // where there was none, or another one, is.
  if (!row.value()) return true;
  // An empty fingerprint means that Anchor found no row here, so a row present now counts as a
  // change.
  return fingerprint_ && *fingerprint_ == RowFingerprint(row.value()->finding);
}

void ReadProgress::Handed(const StoredFinding& row) {
  handed_[row.id] = RowFingerprint(row.finding);
  while (handed_.size() > kRememberedRows) handed_.erase(handed_.begin());
}

bool ReadProgress::WasHanded(const StoredFinding& row) const {
  auto it = handed_.find(row.id);
  // The id alone is not enough, as another database can use the same id for a different finding.
  return it != handed_.end() && it->second == RowFingerprint(row.finding);
}

}  // namespace mw
