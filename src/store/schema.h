// The event database's tables and their migrations: everything that says what the file
// holds. Only the service's writer creates or changes them (MakeSchema, at each open).
//
//   emailreports      one row per finding: the nine text columns the service has always
//                     written (their bytes never change), `action`, and the typed
//                     columns kind, account, uid and submitter
//   finding_messages  the message IDs each finding carries (what a hold may freeze)
//   mailwarden_meta   the database's own facts (its id, the writer's file)
//   alert_delivery    what each alert channel (and the actions) handed on: delivery_marks.h
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "common/result.h"

namespace mw {

// The table as the service first made it; a database made then is brought up to date
// by the migrations below, a new one made the same way.
inline constexpr std::string_view kCreateTableSQL =
    "CREATE TABLE IF NOT EXISTS emailreports ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "time TEXT, "
    "reference_id TEXT DEFAULT NULL, "
    "source TEXT, "
    "sender TEXT, "
    "cwd TEXT DEFAULT NULL, "
    "authsender TEXT DEFAULT NULL, "
    "timeinterval TEXT, "
    "remarks TEXT, "
    "transaction_log TEXT DEFAULT NULL, "
    "action TEXT DEFAULT NULL)";

// The columns added to emailreports since, in the order they are added (after `action`).
// A migration only adds a column, so every existing row keeps its id and its bytes, and
// reads NULL in it: a row stored before the column existed.
struct AddedColumn {
  const char* name;
  const char* definition;
};
inline constexpr AddedColumn kTypedColumns[] = {
    {"kind", "TEXT DEFAULT NULL"},       // FindingKindName of the detector's kind
    {"account", "TEXT DEFAULT NULL"},    // Finding::account; NULL when it had none
    {"uid", "INTEGER DEFAULT NULL"},     // Finding::uid
    {"submitter", "TEXT DEFAULT NULL"},  // Finding::submitter; NULL when it had none
};

// The message IDs each finding carries (Finding::messages), one row per ID under the
// finding's id, written in the transaction of the finding's own row: the IDs a hold may
// freeze. A table of its own, so that the columns of emailreports keep their bytes.
inline constexpr std::string_view kCreateMessagesTableSQL =
    "CREATE TABLE IF NOT EXISTS finding_messages ("
    "id INTEGER NOT NULL, "
    "message_id TEXT NOT NULL)";
inline constexpr std::string_view kCreateMessagesIndexSQL =
    "CREATE INDEX IF NOT EXISTS finding_messages_by_id ON finding_messages (id)";
// The database's own facts, beside emailreports: its random id ('database_id', made
// with the database) and which file the service's writer opened last ('writer_file',
// 'rows_before_writer'); see stored_rows.h.
inline constexpr std::string_view kCreateMetaSQL =
    "CREATE TABLE IF NOT EXISTS mailwarden_meta (key TEXT PRIMARY KEY, value TEXT)";

// Per alert channel (and the actions, as "actions"), the ids it handed on: the mark and
// the rows delivered ahead of it (delivery_marks.h). Made by whoever opens the marks.
inline constexpr std::string_view kCreateDeliverySQL =
    "CREATE TABLE IF NOT EXISTS alert_delivery (channel TEXT NOT NULL, id "
    "INTEGER NOT NULL, PRIMARY KEY (channel, id))";

// What the actions' task writes into a row: the one change a stored row ever gets.
inline constexpr std::string_view kUpdateActionSQL =
    "UPDATE emailreports SET action = ? WHERE id = ?";

// The insert of one finding: the nine text columns, then kind, account, uid and
// submitter.
inline constexpr std::string_view kInsertSQL =
    "INSERT INTO emailreports (time, reference_id, source, sender,cwd,  authsender, "
    "timeinterval, remarks,transaction_log, kind, account, uid, submitter)\tVALUES (?,?, ?, ?, "
    "?, ?, ?,?,?, ?, ?, ?, ?)";

// Creates the tables emailreports and finding_messages when missing and adds the typed
// columns that emailreports lacks, in one transaction. Errors are SQLite's, prefixed
// with the step ("add column kind: ...").
Status MakeSchema(sqlite3* db);

// Whether emailreports has the typed columns kind, account and uid (false also when it
// is missing). A database the service has not opened since they came lacks them;
// readers then read them as NULL.
Result<bool> HasTypedColumns(sqlite3* db);
// Whether emailreports has the column `name`: for a typed column added after those
// three (submitter), which a reader reads as NULL where it is missing.
Result<bool> HasColumn(sqlite3* db, std::string_view name);

// The kind of a row, as an SQL expression over emailreports giving a FindingKindName.
// The kind column when the table has it and it is set; for a row stored before (NULL),
// the kind its source label names, "direct_smtp" for the remarks of a direct-SMTP
// finding, else "other". This is the only place a kind is told from a row's texts.
std::string KindSQL(bool typed_columns);

}  // namespace mw
