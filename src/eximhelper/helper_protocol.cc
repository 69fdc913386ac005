/*
 * Translates between program runs and the one-line JSON messages that travel over the helper's
 * socket, for both ends of the connection. On the asking side a command line becomes a
 * HelperRequest and then a line of text, and the answer text becomes a ChildOutcome again; on the
 * helper's side the request line is parsed and checked, and the outcome encoded. Both parsers go
 * through the same strict JSON step, and text from programs passes through one pair of byte
 * conversions, so a change to a verb, member or conversion must be made in encoder and parser
 * together. The functions keep no state between calls.
 */
#include "eximhelper/helper_protocol.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "eximhelper/message_id.h"

namespace mw {
namespace {

using nlohmann::json;

// Parses one JSON text; refuses a member given twice in any object (the library would
// keep the last one silently).
Result<json> ParseStrictJson(std::string_view text) {
  // One set of names for each object still open, innermost last, so a name counts as repeated only
  // within its own object: {"a":1,"a":2} is refused, {"a":{"a":1}} is not.
  std::vector<std::set<std::string>> keys;
  std::string twice;
  const json::parser_callback_t note_keys = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end && !keys.empty()) {
      keys.pop_back();
    } else if (event == json::parse_event_t::key && !keys.empty()) {
      const std::string& name = parsed.get_ref<const std::string&>();
      // insert reports false for a name already in the set; only the first repeated name is kept
      // for the error.
      if (!keys.back().insert(name).second && twice.empty()) twice = name;
    }
    // Returning false would make the parser drop the value, so repeats are noted here and refused
    // after the parse.
    return true;
  };
  // With exceptions off, a syntax error gives a discarded value, which has to be tested before
  // anything else is read from it.
  json j = json::parse(text.begin(), text.end(), note_keys, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error("not JSON");
  if (!twice.empty()) return Error("member \"" + twice + "\" given twice");
  return j;
}

// The member names allowed beside "verb".
Status OnlyMembers(const json& j, std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : j.items()) {
    if (name == "verb") continue;
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return Error("unknown member \"" + name + "\"");
    }
  }
  // This second pass is what lets callers index the const object afterwards: operator[] on a const
  // json has undefined behaviour when the key is absent.
  for (std::string_view name : allowed) {
    if (!j.contains(name)) return Error("\"" + std::string(name) + "\" is missing");
  }
  return OkStatus();
}

// `what` opens the error text as given, so callers pass it with its quotes or wording, such as "an
// entry of \"ids\"".
Result<std::string> MessageId(const json& value, std::string_view what) {
  if (!value.is_string()) return Error(std::string(what) + " is not a string");
  const std::string& id = value.get_ref<const std::string&>();
  if (!IsEximMessageId(id)) return Error(std::string(what) + " is not an Exim message ID");
  return id;
}

// These words must stay equal to those ParseHelperRequest compares with, or the helper refuses the
// service's own requests.
std::string_view VerbName(HelperVerb verb) {
  switch (verb) {
    case HelperVerb::kList:
      return "list";
    case HelperVerb::kHeader:
      return "header";
    case HelperVerb::kFreeze:
      return "freeze";
    case HelperVerb::kSubmit:
      return "submit";
  }
  return "";
}

// Removes one line feed at most; a text that ended without one is accepted as it is.
std::string_view WithoutLineFeed(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

// A byte from 0x80 up becomes a two-byte UTF-8 sequence: 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 =
// 0xA9. The result is valid UTF-8 whatever the input, which matters because json::dump throws on
// invalid UTF-8 by default.
std::string BytesAsCodePoints(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// On false, `bytes` holds what was decoded before the offending character, so callers must not use
// it.
bool CodePointsAsBytes(std::string_view utf8, std::string& bytes) {
  bytes.clear();
  bytes.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      bytes.push_back(utf8[i]);
      continue;
    }
    // Only U+0080..U+00FF: a lead byte of C2 or C3 and one continuation byte.
    if ((b != 0xC2 && b != 0xC3) || i + 1 >= utf8.size()) return false;
    const auto next = static_cast<unsigned char>(utf8[i + 1]);
    if ((next & 0xC0) != 0x80) return false;
    // The lead byte gives the top two bits: C3 A9 becomes 3<<6 | 0x29 = 0xE9.
    bytes.push_back(static_cast<char>(((b & 0x03) << 6) | (next & 0x3F)));
    ++i;
  }
  return true;
}

Result<HelperRequest> ParseHelperRequest(std::string_view line) {
  // Checked before parsing, so an oversized line costs no JSON work; the line feed counts towards
  // the size.
  if (line.size() > kMaxHelperRequestBytes) {
    return Error("request over " + std::to_string(kMaxHelperRequestBytes) + " bytes");
  }
  Result<json> parsed = ParseStrictJson(WithoutLineFeed(line));
  if (!parsed.ok()) return parsed.error();
  const json& j = parsed.value();
  if (!j.is_object()) return Error("not a JSON object");
  if (!j.contains("verb")) return Error("\"verb\" is missing");
  if (!j["verb"].is_string()) return Error("\"verb\" is not a string");
  const std::string& verb = j["verb"].get_ref<const std::string&>();
  HelperRequest request;
  if (verb == "list") {
    request.verb = HelperVerb::kList;
    if (Status s = OnlyMembers(j, {}); !s.ok()) return s.error();
  } else if (verb == "header") {
    request.verb = HelperVerb::kHeader;
    if (Status s = OnlyMembers(j, {"id"}); !s.ok()) return s.error();
    Result<std::string> id = MessageId(j["id"], "\"id\"");
    if (!id.ok()) return id.error();
    request.ids.push_back(std::move(id).value());
  } else if (verb == "freeze") {
    request.verb = HelperVerb::kFreeze;
    if (Status s = OnlyMembers(j, {"ids"}); !s.ok()) return s.error();
    const json& ids = j["ids"];
    if (!ids.is_array()) return Error("\"ids\" is not an array");
    // The count is checked before any ID is looked at. Repeated IDs are kept, in the order given.
    if (ids.empty() || ids.size() > kMaxHelperFreezeIds) {
      return Error("\"ids\" must hold 1 to " + std::to_string(kMaxHelperFreezeIds) + " IDs");
    }
    for (const json& value : ids) {
      Result<std::string> id = MessageId(value, "an entry of \"ids\"");
      if (!id.ok()) return id.error();
      request.ids.push_back(std::move(id).value());
    }
  } else if (verb == "submit") {
    request.verb = HelperVerb::kSubmit;
    if (Status s = OnlyMembers(j, {"mail"}); !s.ok()) return s.error();
    if (!j["mail"].is_string()) return Error("\"mail\" is not a string");
    if (!CodePointsAsBytes(j["mail"].get_ref<const std::string&>(), request.mail)) {
      return Error("\"mail\" holds a character above U+00FF");
    }
    if (request.mail.empty()) return Error("\"mail\" is empty");
    // The limit applies to the decoded bytes, not to the longer JSON form.
    if (request.mail.size() > kMaxHelperMailBytes) {
      return Error("\"mail\" is over " + std::to_string(kMaxHelperMailBytes) + " bytes");
    }
  } else {
    // The cut may split a UTF-8 character; EncodeHelperAnswer converts error text byte by byte, so
    // the answer can still be encoded.
    return Error("unknown verb \"" + verb.substr(0, 40) + "\"");
  }
  return request;
}

std::string EncodeHelperRequest(const HelperRequest& request) {
  json j = {{"verb", VerbName(request.verb)}};
  // Nothing is validated here: a header request without an ID is sent without "id", and the parser
  // at the other end refuses it.
  if (request.verb == HelperVerb::kHeader && !request.ids.empty()) j["id"] = request.ids.front();
  if (request.verb == HelperVerb::kFreeze) j["ids"] = request.ids;
  if (request.verb == HelperVerb::kSubmit) j["mail"] = BytesAsCodePoints(request.mail);
  return j.dump() + "\n";
}

Result<ChildOutcome> ParseHelperAnswer(std::string_view text) {
  Result<json> parsed = ParseStrictJson(WithoutLineFeed(text));
  if (!parsed.ok()) return Wrap("the Exim helper's answer", parsed.error());
  const json& j = parsed.value();
  if (!j.is_object()) return Error("the Exim helper's answer is not a JSON object");
  // "error" decides alone: when it is present, the other members are not looked at. Unlike
  // requests, answers may carry unknown members.
  if (j.contains("error")) {
    if (!j["error"].is_string()) return Error("the Exim helper's answer is malformed");
    std::string reason;
    if (!CodePointsAsBytes(j["error"].get_ref<const std::string&>(), reason)) {
      return Error("the Exim helper's answer is malformed");
    }
    return Wrap("the Exim helper refused", Error(reason));
  }
  const auto has = [&](const char* name, json::value_t type) {
    return j.contains(name) && j[name].type() == type;
  };
  // The integers are tested with is_number_integer because the library stores 0 as unsigned and -1
  // as signed; comparing with a single value_t would reject one of them.
  if (!has("exited", json::value_t::boolean) || !has("timed_out", json::value_t::boolean) ||
      !j.contains("exit_code") || !j["exit_code"].is_number_integer() || !j.contains("signal") ||
      !j["signal"].is_number_integer() || !has("output", json::value_t::string)) {
    return Error("the Exim helper's answer is malformed");
  }
  ChildOutcome o;
  o.exited = j["exited"].get<bool>();
  o.exitCode = j["exit_code"].get<int>();
  o.signal = j["signal"].get<int>();
  o.timedOut = j["timed_out"].get<bool>();
  if (!CodePointsAsBytes(j["output"].get_ref<const std::string&>(), o.output)) {
    return Error("the Exim helper's answer is malformed");
  }
  return o;
}

std::string EncodeHelperAnswer(const Result<ChildOutcome>& outcome) {
  json j;
  // Only a run that gave no outcome becomes "error"; a program that ran and exited with a non-zero
  // code is reported as an outcome.
  if (!outcome.ok()) {
    j = {{"error", BytesAsCodePoints(outcome.error().text())}};
  } else {
    const ChildOutcome& o = outcome.value();
    j = {{"exited", o.exited},
         {"exit_code", o.exitCode},
         {"signal", o.signal},
         {"timed_out", o.timedOut},
         {"output", BytesAsCodePoints(o.output)}};
  }
  return j.dump() + "\n";
}

Result<HelperRequest> HelperRequestFor(const ChildRequest& run,
                                       const std::vector<std::string>& exim_paths,
                                       std::string_view sendmail_path) {
  const std::vector<std::string>& a = run.argv;
  if (a.empty()) return Error("no program");
  // The path is compared as text, so the same binary reached by another spelling or a link is not
  // recognised.
  const bool exim = std::find(exim_paths.begin(), exim_paths.end(), a[0]) != exim_paths.end();
  if (exim && a.size() == 2 && a[1] == "-bpr") return HelperRequest{.verb = HelperVerb::kList};
  if (exim && a.size() == 3 && a[1] == "-Mvh" && IsEximMessageId(a[2])) {
    return HelperRequest{.verb = HelperVerb::kHeader, .ids = {a[2]}};
  }
  // With the limit of 100 IDs, argv may hold 3 to 102 entries. The lower bound is needed because
  // all_of is true for an empty range, which would let a bare -Mf through.
  if (exim && a.size() >= 3 && a.size() <= 2 + kMaxHelperFreezeIds && a[1] == "-Mf" &&
      std::all_of(a.begin() + 2, a.end(),
                  [](const std::string& id) { return IsEximMessageId(id); })) {
    return HelperRequest{.verb = HelperVerb::kFreeze, .ids = {a.begin() + 2, a.end()}};
  }
  // An empty or oversized mail is turned down here since ParseHelperRequest would refuse it. The
  // -odf argument is not expected: the helper adds it itself.
  if (a[0] == sendmail_path && a.size() == 3 && a[1] == "-t" && a[2] == "-i" &&
      !run.input.empty() && run.input.size() <= kMaxHelperMailBytes) {
    return HelperRequest{.verb = HelperVerb::kSubmit, .mail = run.input};
  }
  return Error("not a command of the Exim helper: " + a[0]);
}

}  // namespace mw
