#include "store/findings_db.h"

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
    // Deleted: the writer makes a new file at its next row; until then nothing new can
    // be stored, and open connections may go on reading the old file.
    if (rows_) return OkStatus();
    return Wrap("stat " + path_, now.error());
  }
  if (rows_ && now.value().SameFile(file_)) return OkStatus();
  if (wal_) {
    // Another file at the path, but the WAL file there is still the old file's: opened
    // now, the new file would be read through the old file's WAL. The service's writer
    // removes it when it opens the new file, before it stores a row there.
    Result<FileInfo> wal = files_.Stat(path_ + "-wal");
    if (wal.ok() && wal.value().SameFile(*wal_) && !now.value().SameFile(file_)) {
      if (rows_) return OkStatus();
      return Error("the event database " + path_ +
                   " was replaced; waiting for the service to open it");
    }
  }
  Close();
  Result<std::unique_ptr<StoredRows>> rows = StoredRows::Open(path_);
  if (!rows.ok()) return rows.error();
  Result<std::unique_ptr<DeliveryMarks>> marks = DeliveryMarks::Open(path_);
  if (!marks.ok()) return marks.error();
  rows_ = std::move(rows).value();
  marks_ = std::move(marks).value();
  file_ = now.value();
  Result<FileInfo> wal = files_.Stat(path_ + "-wal");
  wal_ = wal.ok() ? std::optional<FileInfo>(wal.value()) : std::nullopt;
  ++generation_;
  return OkStatus();
}

Result<int64_t> FindingsDb::StartInReplacement() {
  Result<DatabaseState> state = rows_->State();
  if (!state.ok()) return state.error();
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
  if (state.value().id != database_id_ || state.value().sequence < pos_) return false;
  Result<std::optional<StoredFinding>> row = db.rows().Row(pos_);
  if (!row.ok()) return row.error();
  // A row read and since deleted (retention) is no sign, with the sequence past it; a row
  // where there was none, or another one, is.
  if (!row.value()) return true;
  return fingerprint_ && *fingerprint_ == RowFingerprint(row.value()->finding);
}

void ReadProgress::Handed(const StoredFinding& row) {
  handed_[row.id] = RowFingerprint(row.finding);
  while (handed_.size() > kRememberedRows) handed_.erase(handed_.begin());
}

bool ReadProgress::WasHanded(const StoredFinding& row) const {
  auto it = handed_.find(row.id);
  return it != handed_.end() && it->second == RowFingerprint(row.finding);
}

}  // namespace mw
