// The event database as the tasks that hand its rows on (alerts, actions) follow it,
// and how each of them tells that the file under it was replaced.
//
// Row ids alone do not say which finding a row is: a backup restored over the database
// holds fewer rows than the file it replaces, and the service's writer then gives new
// findings the ids of rows that were already handed on. So a reader ties what it read to
//  - the file at the path (device and inode): when another file is there (a copy moved
//    over the database), FindingsDb opens its connections again, on that file;
//  - the database's own random id (mailwarden_meta, made with the database);
//  - the last row it read: its id and a fingerprint of its columns (RowFingerprint). In
//    the same database that row stays as it was, or is deleted by retention (the highest
//    id ever used, sqlite_sequence, then still reaches it); in a restored copy it is
//    missing with the sequence below it, or another finding took its id.
// When one of them no longer matches, the reader takes up the marks the new file holds
// itself (a backup carries its table alert_delivery), or, when it holds none, goes on
// after the rows the file held when the service's writer opened it. Rows it handed on
// before (the last kRememberedRows, by id and fingerprint) are not handed on again.
//
// A copy written over the database in place (`cp`, same inode) while the service runs is
// not a restore SQLite supports: the open connections keep their cached pages and the
// WAL file, so they go on seeing the old rows, and later the WAL undoes the copy or the
// rows stored after it are lost. Restore with `mv`, or with the service stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/file_system.h"
#include "store/delivery_marks.h"
#include "store/stored_rows.h"

namespace mw {

// Rows each reader remembers having handed on.
inline constexpr size_t kRememberedRows = 4096;

// Connections to the event database at a path (rows read-only, marks read-write), kept
// on the file that is at the path. One thread.
class FindingsDb {
 public:
  FindingsDb(std::string path, FileSystem& files);
  FindingsDb(const FindingsDb&) = delete;
  FindingsDb& operator=(const FindingsDb&) = delete;

  // Makes sure the connections are open and to the file now at the path: opens them
  // when closed, and again when another file is there, once the service's writer has
  // opened it (until then the old file's WAL is at the path, and no row can be stored in
  // the new file: open connections go on reading the old one). Errors: no file at the
  // path ("stat <path>: ..."), a new file the writer has not opened yet, or the open
  // error.
  Status Follow();
  // Closes the connections (after an error); the next Follow opens them again.
  void Close();
  // Counts the openings: a caller with a connection of its own to the same file opens it
  // again when this changes.
  uint64_t generation() const { return generation_; }
  bool open() const { return rows_ != nullptr; }
  const std::string& path() const { return path_; }

  // Only while open (after a successful Follow).
  StoredRows& rows() { return *rows_; }
  DeliveryMarks& marks() { return *marks_; }

  // Where a reader without marks of its own starts in a file that replaced the one it
  // followed: after the rows the file held when the service's writer opened it, or,
  // while the writer has not opened it yet, after all its rows.
  Result<int64_t> StartInReplacement();

 private:
  const std::string path_;
  FileSystem& files_;
  std::unique_ptr<StoredRows> rows_;
  std::unique_ptr<DeliveryMarks> marks_;
  FileInfo file_{};              // the file the connections are to
  std::optional<FileInfo> wal_;  // its WAL file when they were opened
  uint64_t generation_ = 0;
};

// How far one reader (an alert channel, the actions) has read, tied to the database as
// above. One thread.
class ReadProgress {
 public:
  // Ties the progress to the database as it is now, the rows up to `pos` taken as read.
  Status Anchor(FindingsDb& db, int64_t pos);
  // `row`, the next one read, becomes the last read.
  void Read(const StoredFinding& row);
  // Whether the rows read so far are still those of the database: false when it was
  // replaced (see above).
  Result<bool> Unchanged(FindingsDb& db);
  // Remembers `row` as handed on, so that a replacement that holds it again does not
  // hand it on twice.
  void Handed(const StoredFinding& row);
  bool WasHanded(const StoredFinding& row) const;

 private:
  std::string database_id_;
  int64_t pos_ = 0;
  std::optional<uint64_t> fingerprint_;  // of the row at pos_; none when it had none
  std::map<int64_t, uint64_t> handed_;   // id -> fingerprint, the latest kRememberedRows
};

}  // namespace mw
