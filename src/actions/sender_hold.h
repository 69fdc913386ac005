// Holding a sender's mail: freezing, in Exim's queue, the messages that the finding's
// counter counted, and nothing else.
//
// The candidates are message IDs, never a search of the queue: the IDs the sender's
// counter had counted when the finding was made (stored with the row), and those it
// counted after it until the hold runs. Mail of another directory, of a whitelisted
// directory (never counted) or of another login is therefore never a candidate, even
// where many customers' scripts run as one shared user.
//
// Each candidate still queued is then confirmed by what Exim itself recorded in its
// spool header when it arrived, never by its text or headers:
//   local_script   submitted locally (-local) by the finding's submitter (the header's
//                  login, the U= of the finding's arrival line: a shared web user such
//                  as nobody where it ran in the account's directory)
//   local_relay    the same, and with the finding's envelope sender
//   authenticated  received over SMTP after authentication (-host_auth) with the
//                  finding's login (-auth_id)
// Messages already frozen are left alone and not counted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "actions/action_policy.h"
#include "actions/exim_queue.h"
#include "common/result.h"

namespace mw {

// Whether a queued message with this spool header belongs to the subject.
bool HoldSelects(const ActionSubject& subject, const SpoolHeader& header);

struct HoldReport {
  size_t counted = 0;    // distinct candidate IDs
  size_t queued = 0;     // of them, still in the queue (their header was read)
  size_t wasFrozen = 0;  // of those, frozen already
  size_t selected = 0;   // of the others, confirmed as the subject's
  size_t frozen = 0;     // of them, frozen now (0 in a dry run)
};

// Reads the spool header of each candidate (in order, each ID once), and freezes the
// confirmed ones unless `dry_run`. A message that is not in the queue (delivered,
// bounced, removed) is passed over. Errors: Exim failed for every header it was asked
// for (not an admin user, a broken configuration: the first error), or the freeze
// failed.
Result<HoldReport> HoldCountedMessages(EximQueue& queue, const ActionSubject& subject,
                                       const std::vector<std::string>& candidates, bool dry_run);

// Why a hold selected nothing, for the row's "skipped: <reason>":
//   "no counted messages stored with the finding"
//   "none of the 10 counted messages is still queued"
//   "3 of the 10 counted messages are still queued, all frozen already"
//   "3 of the 10 counted messages are still queued unfrozen, none confirmed as the
//    sender's by its spool header"
std::string NothingToHold(const HoldReport& report);

}  // namespace mw
