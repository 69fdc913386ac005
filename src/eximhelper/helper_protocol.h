// The Exim helper's protocol. The service runs under a system-call filter that forbids
// changing user (Exim does that for every queue command and delivery), so Exim's queue
// commands and the submission of alert mail go to `mailwarden exim-helper`, started by
// systemd for each connection to a root-only socket, in a unit of its own whose
// sandbox lets Exim work.
//
// One request per connection: one JSON object on one line (the line feed, or the end
// of the client's sending side, ends it), at most kMaxHelperRequestBytes; one answer,
// one JSON object and a line feed, then the helper closes the connection.
//
//   {"verb":"list"}                     exim -bpr            (the queue listing)
//   {"verb":"header","id":ID}           exim -Mvh ID         (one spool header)
//   {"verb":"freeze","ids":[ID,...]}    exim -Mf ID...       (1 to 100 IDs)
//   {"verb":"submit","mail":TEXT}       sendmail -t -i -odf  (TEXT on its standard input,
//                                                             delivered before it returns)
//
// Every ID must be an Exim message ID; members other than these, a member given twice,
// a wrong type and an unknown verb are refused. Text that a program reads or writes
// carries arbitrary bytes: in both directions it is a JSON string whose characters are
// the bytes U+0000 to U+00FF, one character per byte.
//
// The answer: the program's outcome
//   {"exited":true,"exit_code":0,"signal":0,"timed_out":false,"output":TEXT}
// or why nothing was run
//   {"error":"<reason>"}
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/child_process.h"

namespace mw {

inline constexpr char kEximHelperSocket[] = "/run/mailwarden-exim.sock";
inline constexpr size_t kMaxHelperRequestBytes = 8 << 20;
inline constexpr size_t kMaxHelperMailBytes = 4 << 20;
inline constexpr size_t kMaxHelperFreezeIds = 100;
// An answer holds at most one program's kept output (4 MiB for a spool header), each
// byte at most 6 bytes of JSON.
inline constexpr size_t kMaxHelperAnswerBytes = 26 << 20;
// The time each program may run in the helper, and how long the service waits for it.
inline constexpr std::chrono::milliseconds kHelperProgramTimeLimit{60'000};
inline constexpr std::chrono::milliseconds kHelperAnswerTimeLimit{70'000};

enum class HelperVerb { kList, kHeader, kFreeze, kSubmit };

struct HelperRequest {
  HelperVerb verb = HelperVerb::kList;
  std::vector<std::string> ids{};  // kHeader: one; kFreeze: 1 to kMaxHelperFreezeIds
  std::string mail{};              // kSubmit: the whole message, headers first
  bool operator==(const HelperRequest&) const = default;
};

// Errors name what is wrong: "not a JSON object", "unknown verb \"x\"", "unknown member
// \"x\"", "member \"x\" given twice", "\"id\" is not an Exim message ID", ...
Result<HelperRequest> ParseHelperRequest(std::string_view line);
std::string EncodeHelperRequest(const HelperRequest& request);  // with its line feed

Result<ChildOutcome> ParseHelperAnswer(std::string_view text);
std::string EncodeHelperAnswer(const Result<ChildOutcome>& outcome);  // with its line feed

// Bytes as a JSON string's characters U+0000..U+00FF, and back (false when a character
// lies above U+00FF).
std::string BytesAsCodePoints(std::string_view bytes);
bool CodePointsAsBytes(std::string_view utf8, std::string& bytes);

// The helper's request for a program run the service would otherwise start itself:
// `exim -bpr`, `exim -Mvh ID`, `exim -Mf ID...` with one of `exim_paths`, and
// `sendmail -t -i` at `sendmail_path` with the mail on its standard input. Errors: any
// other program or arguments.
Result<HelperRequest> HelperRequestFor(const ChildRequest& run,
                                       const std::vector<std::string>& exim_paths,
                                       std::string_view sendmail_path);

}  // namespace mw
