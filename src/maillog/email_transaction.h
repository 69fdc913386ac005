// The per-message record: filled by the line parser, judged by the sender rate rules,
// written out by the event store. The direct-SMTP detector builds records of its own
// that never enter the transaction table.
#pragma once

#include <cstdint>
#include <string>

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
};

}  // namespace mw
