// An alert: the findings of one sender that go out together, and its texts.
#pragma once

#include <string>
#include <vector>

#include "store/stored_rows.h"

namespace mw {

struct Alert {
  std::vector<StoredFinding> findings;  // one sender's, in id order; never empty
};

// Which findings are "of one sender": the class and the sender column together (an
// account name of a direct-SMTP finding is not the same sender as that name in a log
// rule's finding).
std::string SenderKey(const StoredFinding& row);

// The alert as one JSON document:
//   {"host": "...", "kind": "local_script", "sender": "...", "count": 2,
//    "findings": [<each finding as FindingJson>]}
std::string AlertJson(const Alert& alert, const std::string& host);

// The message handed to `sendmail -t`: the headers hold only the configured addresses
// and fixed text; everything from the findings is in the body (the JSON document,
// quoted-printable, so that no line is too long for SMTP and any byte is safe).
std::string AlertMail(const Alert& alert, const std::string& host,
                      const std::vector<std::string>& to);

}  // namespace mw
