// Reading Exim's lines by the structure Exim gives them.
//
// Everything after the time stamp and the message ID can hold text that someone
// outside chose: the envelope sender and the recipients (quoted local parts are logged
// as written, spaces and "=" included), the HELO name, the subject, the Message-ID
// header. So nothing is searched for anywhere in a line: a field is only what stands
// where Exim puts fields, and a quoted part runs to its closing quote whatever it holds.
//
// A directory line: the time stamp, optionally Exim's bracketed process number, then
// "cwd=" as the first field:
//   2026-12-15 03:21:00 cwd=/home/acct/public_html 3 args: /usr/sbin/sendmail -t -i
//   2026-12-15 03:21:00 [4711] cwd=/home/acct/public_html 3 args: ...
//
// An arrival line, after "<=" and its white space:
//   <envelope sender> ( SP <field> )* [ SP "for" SP <recipients> ]
// The envelope sender runs to the first space outside a quoted part. A field is
// KEY=value with KEY upper-case ASCII letters, or another token (lower-case keys such
// as id=, flags); a value runs to the first space outside a quoted part, and in a
// quoted part a backslash escapes the next byte. The H= field is
//   H=[name ][(helo) ][address] or H=[name ][(helo) ][address]:port
// where no part holds a space (Exim refuses a HELO argument with one). The recipient
// list starts at the first token that is exactly "for".
#pragma once

#include <string>
#include <string_view>

#include "maillog/email_transaction.h"

namespace mw {

// Whether `line` is a directory line; `dir` is then the value after "cwd=" up to the
// next space (empty when "cwd=" is followed by a space or the end of the line).
bool ReadDirectoryLine(std::string_view line, std::string_view* dir);

// The envelope sender at the start of `rest` (an arrival line's text after its flag),
// quoted local part included.
std::string_view EnvelopeSender(std::string_view rest);

// Fills `record` from the fields of `rest`: A= AuthUser, H= IP (only when an A= field
// comes after the H= field), P= Protocol, T= EmailSubject (through ExtractTField), U=
// User. Leading and trailing double quotes are stripped from A=, P= and U= values. The
// last occurrence of a key wins; fields whose keys are absent keep their values.
void extractKV(std::string_view rest, EmailTransaction& record);

// Whether the fields of `rest` (an arrival line's text after its flag) hold one with
// this KEY: only a field counts, never text in the sender, the recipients or inside a
// quoted value (a client's certificate subject in DN="..." can read " T=").
bool HasField(std::string_view rest, std::string_view key);

// The value of the first field with this KEY in `rest` (an arrival line's text after its
// flag), quotes stripped; empty without one. Read by structure, like HasField.
std::string_view FieldValue(std::string_view rest, std::string_view key);

// Whether `line` is Exim's record of a message that `sendmail -t` submitted with no
// recipient in its headers: "STAMP [PID] ID ID no recipients found in headers" ([PID]
// with +pid only). Such a message never arrives; Exim returns it to its sender. Sets
// `pid` (empty without +pid) and `id`.
bool ReadNoRecipientsLine(std::string_view line, std::string_view* pid, std::string_view* id);

// The subject of the T= field of `rest`. A quoted value is the text up to the closing
// quote with Exim's own escapes of the quoting undone (\" and \\; other escapes, such
// as the octal form of non-ASCII bytes, stay as Exim wrote them); a quote that is never
// closed gives empty text. An unquoted value (older Exim versions, other tools) is the
// words before " for " and an address, or one word. Empty without a T= field.
std::string ExtractTField(std::string_view rest);

}  // namespace mw
