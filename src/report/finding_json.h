// Findings as JSON, in two forms.
//
// JSON Lines for the commands that print findings (replay, findings): one object per
// finding, keyed by the event table's column names, in column order:
//
//   {"time":"2026-12-15 03:21:00","reference_id":"1xdJ64-0006v1-0x","source":"Local relay",
//    "sender":"bob@example.com","cwd":"","authsender":"","timeinterval":"10/m",
//    "remarks":"","transaction_log":"2026-12-15 03:21:00 1xdJ64-0006v1-0x <= ..."}
//
// A stored finding as one document, the form in which alerts and actions hand findings
// to programs and web hooks:
//
//   {"id": 42, "host": "web1.example.com", "kind": "local_script",
//    "time": "...", "reference_id": "...", "source": "...", "sender": "...", "cwd": "...",
//    "authsender": "...", "timeinterval": "...", "remarks": "...",
//    "transaction_log": "...", "action": null}
//
// Text from the Exim log is bytes, not always valid UTF-8: in both forms an invalid byte
// is written as U+FFFD, so the text is always valid JSON in UTF-8.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "finding/finding.h"
#include "store/stored_rows.h"

namespace mw {

// Appends `text` as a JSON string literal, quotes included. Control characters, '"' and
// '\' are escaped; a byte that starts no valid UTF-8 sequence becomes \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

// Appends the finding's object and a line feed.
void AppendFindingJsonLine(std::string& out, const Finding& finding);

nlohmann::ordered_json FindingJson(const StoredFinding& row, std::string_view host);

// The document as compact text; invalid UTF-8 in any string becomes U+FFFD (never throws).
std::string JsonText(const nlohmann::ordered_json& doc);

}  // namespace mw
