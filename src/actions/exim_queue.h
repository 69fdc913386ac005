// Exim's queue through Exim's own commands: one message's spool header (exim -Mvh ID)
// and freezing (exim -Mf ID...), and the reading of a queue listing (exim -bp). Exim is
// run by its path, without a shell, under a time limit; only message IDs in Exim's own
// form are ever passed to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "eximhelper/message_id.h"
#include "platform/child_process.h"

namespace mw {

// One message of the queue listing.
struct QueuedMessage {
  std::string id;
  bool frozen = false;  // the listing marks it "*** frozen ***"
  bool operator==(const QueuedMessage&) const = default;
};

// The messages of an `exim -bp`/`-bpr` listing, in its order. A message line is
// "<age> <size> <id> <sender>[ *** frozen ***]" (indented); recipient lines and blank
// lines are skipped. The frozen mark is only the end of the line, after the sender
// (the one text in it that a sender chose, and it always ends with '>').
std::vector<QueuedMessage> ParseQueueListing(std::string_view listing);

// Who submitted a message, from the start of its spool header file (`exim -Mvh`):
//   <id>-H
//   <login> <uid> <gid>         the account that ran Exim (the daemon's for SMTP)
//   <<envelope sender>>
//   <time> <warning count>
//   -<name>[ <value>]           one line per variable; "--" marks a value that
//   ...                         came from outside (Exim 4.94 on)
//   -aclm <name> <length>       an ACL variable (-aclc: connection, -aclm: message;
//   <value>                     the name is a digit or starts with '_'): its value
//   ...                         follows on the next line, <length> bytes that may
//                               hold line feeds, then a line feed
// followed by the recipients and the headers, which are not read: everything a
// sender wrote into the message lies there. Exim 4.96 writes -auth_id and -local after
// the ACL variables, so each value is passed over by its stated length, never read as
// lines; variables the reader does not know are passed over as one line.
struct SpoolHeader {
  std::string login;
  int64_t uid = -1;
  std::string sender;     // between the angle brackets ("" for a bounce)
  bool local = false;     // -local: submitted by a local process
  bool smtpAuth = false;  // -host_auth: the SMTP client authenticated
  std::string authId;     // -auth_id: the authenticated login (or the local account)
  bool frozen = false;    // -frozen
  bool operator==(const SpoolHeader&) const = default;
};

// Errors: "not the spool header of <id>" when the first line is not "<id>-H", or the
// next three lines lack their shape; "spool header of <id>: bad ACL variable <name>"
// for an ACL variable line without a name and a decimal length; "spool header of <id>
// cut short" when the text ends inside the variables (a stated length past its end, or
// output cut off).
Result<SpoolHeader> ParseSpoolHeader(std::string_view id, std::string_view text);

class EximQueue {
 public:
  // `exim` is the absolute path of Exim's binary; `runner` outlives this.
  EximQueue(ProcessRunner& runner, std::string exim,
            std::chrono::milliseconds time_limit = std::chrono::seconds(60));

  // The message's spool header, or nullopt when the message is not in the queue (any
  // more): Exim answers "Failed to open input file for <id>-H: No such file or
  // directory". Errors: "exim -Mvh: <cause or outcome>".
  Result<std::optional<SpoolHeader>> Header(const std::string& id);
  // Freezes the messages (at most 100 IDs per call of Exim); returns how many Exim says
  // it froze now. A message that was delivered or frozen meanwhile is not counted.
  // Errors: "exim -Mf: <cause or outcome>" when Exim froze none of a batch and failed.
  Result<size_t> Freeze(const std::vector<std::string>& ids);

  const std::string& path() const { return exim_; }

 private:
  Result<ChildOutcome> run(std::vector<std::string> args, size_t max_output);

  ProcessRunner& runner_;
  const std::string exim_;
  const std::chrono::milliseconds time_limit_;
};

}  // namespace mw
