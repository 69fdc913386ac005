// The JSON form of a finding, shared by every command that prints findings as JSON Lines:
// one object per finding, keyed by the event table's column names, in column order:
//
//   {"time":"2026-12-15 03:21:00","reference_id":"1xdJ64-0006v1-0x","source":"Local relay",
//    "sender":"bob@example.com","cwd":"","authsender":"","timeinterval":"10/m",
//    "remarks":"","transaction_log":"2026-12-15 03:21:00 1xdJ64-0006v1-0x <= ..."}
#pragma once

#include <string>
#include <string_view>

#include "report/finding.h"

namespace mw {

// Appends `text` as a JSON string literal, quotes included. Control characters, '"' and
// '\' are escaped; a byte that starts no valid UTF-8 sequence becomes \ufffd (JSON text
// is UTF-8, and log text need not be).
void AppendJsonString(std::string& out, std::string_view text);

// Appends the finding's object and a line feed.
void AppendFindingJsonLine(std::string& out, const Finding& finding);

}  // namespace mw
