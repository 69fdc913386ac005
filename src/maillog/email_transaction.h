// The per-message record: filled by the line parser, judged by the sender rate rules,
// written out by the event store. The direct-SMTP detector builds records of its own
// that never enter the transaction table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "finding/finding.h"
#include "platform/clock.h"

namespace mw {

struct EmailTransaction {
  std::string MessageID;     // Exim message ID; the key in the transaction table
  std::string Timestamp;     // "YYYY-MM-DD HH:MM:SS" of the first recognised line
  std::string Sender;        // envelope sender: first word after the arrival flag
  std::string Protocol;      // P=
  std::string AuthUser;      // A=; empty unless authenticated
  std::string EmailSubject;  // subject from T=
  std::string Remarks;       // remark of a finding (spam label and subject)
  std::string LogLines;      // the whole arrival line
  std::string User;          // U=
  MonoTime LastActive{};     // last line handled for this message (monotonic)
  std::string CWD;           // working directory from the pending cwd= line
  std::string CWDOwner;      // the directory's owner when it was looked up; else empty
  int64_t CWDOwnerUid = -1;  // its UID; -1 when unknown
  std::string IP;            // client address from H=, only when an A= follows it
  std::string Status;        // "Completed" once its Completed line was handled
  // Written by the rules: what the arrival counted under (EncodeCountedUnder), empty when
  // it counted nowhere. The parser keeps it with the message in its table.
  std::string CountedUnder;
  // Written by the parser for Exim's own bounce of a message it knows (sender <>, U= one
  // of Exim's accounts, P=local, R= that message): what the returned message counted
  // under, or the submission that never arrived. Empty for every other arrival.
  std::string BounceOf;
};

// Keeps, in `out` (its storage reused), the fields of `r` that say what it counted
// under as `kind`: directory, submitter, directory owner and UID, envelope sender, A=.
void EncodeCountedUnder(FindingKind kind, const EmailTransaction& r, std::string* out);
// Restores those fields of `r` from `text` (which must not be one of r's own fields) and
// their kind into `kind`; false, changing nothing, for text EncodeCountedUnder did not
// make.
bool DecodeCountedUnder(std::string_view text, FindingKind* kind, EmailTransaction& r);

}  // namespace mw
