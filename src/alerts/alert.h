// An alert: the findings of one sender that go out together, and its texts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "store/stored_rows.h"

namespace mw {

// New senders of one class a channel alerts on one by one within a quiet period; the
// findings of further new senders of the class in it are gathered into one alert
// (Alert::severalSenders) at its end, so a flood of distinct senders makes a few alerts.
inline constexpr size_t kMaxSenderAlertsPerClass = 20;

struct Alert {
  std::vector<StoredFinding> findings;  // one sender's, in id order; never empty
  // Set for the one alert a channel gathers per class and quiet period once more new
  // senders of the class came than kMaxSenderAlertsPerClass (alert_dispatcher.h): then
  // the findings are of several senders, each named in its finding.
  bool severalSenders = false;
};

// Which findings are "of one sender": the class and the sender column together (an
// account name of a direct-SMTP finding is not the same sender as that name in a log
// rule's finding).
std::string SenderKey(const StoredFinding& row);

// The alert as one JSON document:
//   {"host": "...", "kind": "local_script", "sender": "...", "count": 2,
//    "findings": [<each finding as FindingJson>]}
// An alert of several senders has "sender": "" and "senders": <how many>.
std::string AlertJson(const Alert& alert, const std::string& host);

// The message handed to `sendmail -t`: the headers hold only the configured addresses
// and fixed text; everything from the findings is in the body (the JSON document,
// quoted-printable, so that no line is too long for SMTP and any byte is safe).
std::string AlertMail(const Alert& alert, const std::string& host,
                      const std::vector<std::string>& to);

}  // namespace mw
