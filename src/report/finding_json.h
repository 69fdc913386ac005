// A stored finding as one JSON document, the form in which alerts and actions hand
// findings to programs and web hooks:
//
//   {"id": 42, "host": "web1.example.com", "kind": "local_script",
//    "time": "...", "reference_id": "...", "source": "...", "sender": "...", "cwd": "...",
//    "authsender": "...", "timeinterval": "...", "remarks": "...",
//    "transaction_log": "...", "action": null}
//
// Text from the Exim log is bytes, not always valid UTF-8: an invalid byte is written as
// U+FFFD, so the document is always valid JSON in UTF-8.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "report/stored_rows.h"

namespace mw {

nlohmann::ordered_json FindingJson(const StoredFinding& row, std::string_view host);

// The document as compact text; invalid UTF-8 in any string becomes U+FFFD (never throws).
std::string JsonText(const nlohmann::ordered_json& doc);

}  // namespace mw
