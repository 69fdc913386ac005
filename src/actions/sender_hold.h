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
//
// No action without proof outside the log. A customer can write whole fake lines into
// Exim's log (a directory name with line feeds), arrivals of another customer's login
// included, and so make a finding whose counted IDs are invented, perhaps with one real
// queued message of that victim among them. A counted message that is no longer queued
// may have been delivered or may never have existed; nothing outside the log tells the
// two apart afterwards, and Exim's own delivery lines can be forged alike. So the proof
// is the spool: a counted message is proven when Exim, asked for its spool header, has
// it and the header confirms it as the subject's (frozen or not). A finding is acted on
// (held, or its command run) only when at least half of its distinct counted messages are
// proven (SpoolProves); otherwise it is skipped, and the row says why. The cost is
// accepted: a real flood that Exim delivered faster than the action could look is not
// held, since by then there is little left to hold, and its row and alert stand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action_policy.h"
#include "actions/exim_queue.h"
#include "common/result.h"

namespace mw {

// Whether an action on a finding of this class needs the spool's proof: every class made
// from the log does; a direct connection was seen by the kernel, not in the log.
inline bool NeedsSpoolProof(FindingKind kind) { return kind != FindingKind::kDirectSmtp; }

// Whether a queued message with this spool header belongs to the subject.
bool HoldSelects(const ActionSubject& subject, const SpoolHeader& header);

struct HoldReport {
  size_t counted = 0;    // distinct candidate IDs
  size_t queued = 0;     // of them, still in the queue (their header was read)
  size_t wasFrozen = 0;  // of those, frozen already
  size_t selected = 0;   // of the others, confirmed as the subject's
  size_t frozen = 0;     // of them, frozen now (0 in a dry run)
  // Queued and confirmed as the subject's, frozen ones included: the spool's proof.
  size_t proven = 0;
  // Counted messages found unproven before the reading stopped: once they reach half of
  // `counted` the finding cannot be proven and the rest is not asked for.
  size_t unproven = 0;
};

// Whether the spool proves the finding (see above): at least half of its distinct counted
// messages are queued as the subject's. A finding without counted messages is unproven.
bool SpoolProves(const HoldReport& report);

// Reads the spool header of each candidate (in order, each ID once), and freezes the
// confirmed ones unless `dry_run` or the spool does not prove the finding (then nothing
// is frozen and `selected` may be short). A message that is not in the queue (delivered,
// bounced, removed, or never there) is passed over. Errors: Exim failed for every header it was
// asked for (not an admin user, a broken configuration: the first error), or the freeze failed.
Result<HoldReport> HoldCountedMessages(EximQueue& queue, const ActionSubject& subject,
                                       const std::vector<std::string>& candidates, bool dry_run);

// Why a hold (or a command, which needs the same proof) is not done, for the row's
// "skipped: <reason>", when the spool does not prove the finding or nothing was selected:
//   "no counted messages stored with the finding"
//   "none of the 10 counted messages is still queued"
//   "9 of the 10 counted messages are not in Exim's queue as the sender's (delivered, or
//    never there): no proof outside the log"    (kNoSpoolProof)
//   "3 of the 10 counted messages are still queued, all frozen already"
//   "3 of the 10 counted messages are still queued unfrozen, none confirmed as the
//    sender's by its spool header"
std::string NothingToHold(const HoldReport& report);

// The end of the reason when the spool does not prove a finding.
inline constexpr std::string_view kNoSpoolProof =
    " in Exim's queue as the sender's (delivered, or never there): no proof outside the log";

}  // namespace mw
