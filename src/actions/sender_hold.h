// Holding a sender's mail: freezing the messages in Exim's queue that the finding's
// sender submitted.
//
// The selection follows only what Exim itself recorded in each message's spool header
// when the message arrived, never the message's text or headers:
//   local_script   submitted locally (-local) by the finding's Exim user (the header's
//                  login, the U= of the arrival line)
//   local_relay    the same, and with the finding's envelope sender
//   authenticated  received over SMTP after authentication (-host_auth) with the
//                  finding's login (-auth_id)
// Messages already frozen are left alone and not counted.
#pragma once

#include <cstddef>

#include "actions/action_policy.h"
#include "actions/exim_queue.h"
#include "common/result.h"

namespace mw {

// Whether a queued message with this spool header belongs to the subject.
bool HoldSelects(const ActionSubject& subject, const SpoolHeader& header);

struct HoldReport {
  size_t examined = 0;  // unfrozen messages whose header was read
  size_t selected = 0;  // of them, the subject's
  size_t frozen = 0;    // of them, frozen now (0 in a dry run)
};

// Lists the queue, reads the header of each unfrozen message (at most `max_examined`
// of them, oldest listed first), and freezes the subject's messages unless `dry_run`.
// A message that leaves the queue while it is looked at is skipped. Errors: the
// listing or the freeze failed, or no header could be read at all.
Result<HoldReport> HoldSenderMessages(EximQueue& queue, const ActionSubject& subject, bool dry_run,
                                      size_t max_examined);

}  // namespace mw
