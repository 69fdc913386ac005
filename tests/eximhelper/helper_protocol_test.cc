// The Exim helper's requests and answers: only the four requests in their exact form
// are taken, and program output crosses the socket byte for byte.
#include "eximhelper/helper_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mw {
namespace {

// A message ID in the older form, 6-6-2 characters and 16 in all; kNewId is 6-11-4, 23 in all. The
// cases mix the two so that both lengths have to be accepted, also side by side in one freeze
// request.
const std::string kId = "1xdJ64-0006v1-0a";
const std::string kNewId = "1xdJ64-0006v1abcde-0Ab1";  // Exim 4.97's form

// Each line must parse to its request, and the request must survive being encoded and parsed
// again. A trailing line feed, another member order and a space after a comma make no difference.
// The wanted mail of the submit case is built with an explicit length of 23 (17 for the address
// line, 2 line feeds, 4 for the last characters), because a string made from the bare literal
// would stop at its final NUL.
TEST(HelperProtocolTest, TheFourRequestsAreRead) {
  const struct {
    std::string line;
    HelperRequest want;
  } cases[] = {
      {R"({"verb":"list"})", {.verb = HelperVerb::kList}},
      {R"({"verb":"list"})"
       "\n",
       {.verb = HelperVerb::kList}},
      {R"({"id":")" + kNewId + R"(", "verb":"header"})",
       {.verb = HelperVerb::kHeader, .ids = {kNewId}}},
      {R"({"verb":"freeze","ids":[")" + kId + R"(",")" + kNewId + R"("]})",
       {.verb = HelperVerb::kFreeze, .ids = {kId, kNewId}}},
      // U+00E9 is the byte 0xE9, whatever it meant to the mail.
      {R"({"verb":"submit","mail":"To: a@example.com\n\n\u00e9t\u00e9\u0000"})",
       {.verb = HelperVerb::kSubmit, .mail = std::string("To: a@example.com\n\n\xE9t\xE9\0", 23)}},
  };
  for (const auto& c : cases) {
    Result<HelperRequest> got = ParseHelperRequest(c.line);
    ASSERT_TRUE(got.ok()) << c.line << ": " << got.error().text();
    EXPECT_EQ(got.value(), c.want) << c.line;
    // What the service sends is read back as it was meant.
    Result<HelperRequest> again = ParseHelperRequest(EncodeHelperRequest(c.want));
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again.value(), c.want) << c.line;
  }
}

// The error text is compared in full, so the cases also fix which fault is named when a line has
// several: a second "id" is reported as given twice although its value "x" is no message ID
// either. Which members are known depends on the verb: "id" is unknown to list, "ids" to header.
TEST(HelperProtocolTest, AnythingElseIsRefusedWithTheReason) {
  // 101 valid IDs, one over the limit, so the count is the only thing wrong with this request. The
  // empty array in the table tests the lower end and gets the same text.
  std::string ids101 = R"({"verb":"freeze","ids":[)";
  for (int i = 0; i < 101; ++i) ids101 += (i ? ",\"" : "\"") + kId + "\"";
  ids101 += "]}";
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"", "not JSON"},
      {"verb=list", "not JSON"},
      {R"({"verb":"list"} {"verb":"list"})", "not JSON"},
      {R"(["list"])", "not a JSON object"},
      {R"({})", "\"verb\" is missing"},
      {R"({"verb":1})", "\"verb\" is not a string"},
      {R"({"verb":"LIST"})", "unknown verb \"LIST\""},
      {R"({"verb":"run","argv":["/bin/sh"]})", "unknown verb \"run\""},
      {R"({"verb":"list","id":")" + kId + R"("})", "unknown member \"id\""},
      {R"({"verb":"list","verb":"list"})", "member \"verb\" given twice"},
      {R"({"verb":"header","id":")" + kId + R"(","id":"x"})", "member \"id\" given twice"},
      {R"({"verb":"header"})", "\"id\" is missing"},
      {R"({"verb":"header","id":["1xdJ64-0006v1-0a"]})", "\"id\" is not a string"},
      {R"({"verb":"header","id":"-C/tmp/x"})", "\"id\" is not an Exim message ID"},
      {R"({"verb":"header","id":"1xdJ64-0006v1-0a "})", "\"id\" is not an Exim message ID"},
      {R"({"verb":"header","id":"1xdJ64-0006v1-0ab"})", "\"id\" is not an Exim message ID"},
      {R"({"verb":"header","id":"1xdJ64-0006v1-0a","ids":[]})", "unknown member \"ids\""},
      {R"({"verb":"freeze","ids":[]})", "\"ids\" must hold 1 to 100 IDs"},
      {ids101, "\"ids\" must hold 1 to 100 IDs"},
      {R"({"verb":"freeze","ids":")" + kId + R"("})", "\"ids\" is not an array"},
      {R"({"verb":"freeze","ids":[")" + kId + R"(","1xdJ64-0006v1-0a;rm"]})",
       "an entry of \"ids\" is not an Exim message ID"},
      {R"({"verb":"submit","mail":""})", "\"mail\" is empty"},
      {R"({"verb":"submit","mail":"\u0100"})", "\"mail\" holds a character above U+00FF"},
      {R"({"verb":"submit","mail":"x","to":"b@example.com"})", "unknown member \"to\""},
      {"{\"verb\":\"submit\",\"mail\":\"\xE9\"}", "not JSON"},  // not UTF-8
  };
  for (const auto& c : cases) {
    Result<HelperRequest> got = ParseHelperRequest(c.line);
    ASSERT_FALSE(got.ok()) << c.line;
    EXPECT_EQ(got.error().text(), c.error) << c.line;
  }
}

TEST(HelperProtocolTest, OversizeRequestsAreRefused) {
  const std::string head = R"({"verb":"submit","mail":")";
  // Each 'a' takes one byte in the JSON, so at the limit the line is 25 + 4194304 + 2 = 4194331
  // bytes long, well under the request limit of 8388608. The mail limit is therefore the one that
  // decides here, and one more 'a' is enough to trip it.
  std::string mail(kMaxHelperMailBytes, 'a');
  Result<HelperRequest> at_limit = ParseHelperRequest(head + mail + "\"}");
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().text();
  EXPECT_EQ(at_limit.value().mail.size(), kMaxHelperMailBytes);

  Result<HelperRequest> mail_over = ParseHelperRequest(head + mail + "a\"}");
  ASSERT_FALSE(mail_over.ok());
  EXPECT_EQ(mail_over.error().text(), "\"mail\" is over 4194304 bytes");

  // A line of spaces is no JSON either, so getting the size error instead of "not JSON" shows that
  // the length is checked before parsing.
  const std::string line(kMaxHelperRequestBytes + 1, ' ');
  Result<HelperRequest> request_over = ParseHelperRequest(line);
  ASSERT_FALSE(request_over.ok());
  EXPECT_EQ(request_over.error().text(), "request over 8388608 bytes");
}

TEST(HelperProtocolTest, AnswersKeepEveryByte) {
  std::string every_byte;
  // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
  // not end.
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const ChildOutcome cases[] = {
      {.exited = true, .exitCode = 0, .output = every_byte + every_byte},
      {.exited = true, .exitCode = 1, .output = "exim: setuid(0) failed\n"},
      {.exited = false, .signal = 9, .timedOut = true},
  };
  for (const ChildOutcome& c : cases) {
    Result<ChildOutcome> got = ParseHelperAnswer(EncodeHelperAnswer(c));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value().exited, c.exited);
    EXPECT_EQ(got.value().exitCode, c.exitCode);
    EXPECT_EQ(got.value().signal, c.signal);
    EXPECT_EQ(got.value().timedOut, c.timedOut);
    EXPECT_EQ(got.value().output, c.output);
  }
  // A refusal travels as an answer too, and comes out of the parser as an error whose prefix tells
  // it from a failure of the program itself.
  Result<ChildOutcome> refused = ParseHelperAnswer(EncodeHelperAnswer(Error("unknown verb \"x\"")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "the Exim helper refused: unknown verb \"x\"");

  // Empty text, no members, missing members, an "error" that is no string, a number where a
  // boolean belongs, and U+0101, which does not fit in a single byte of output.
  for (const char* bad :
       {"", "{}", R"({"exited":true})", R"({"error":1})",
        R"({"exited":1,"exit_code":0,"signal":0,"timed_out":false,"output":""})",
        R"({"exited":true,"exit_code":0,"signal":0,"timed_out":false,"output":"\u0101"})"}) {
    EXPECT_FALSE(ParseHelperAnswer(bad).ok()) << bad;
  }
}

// Only Exim's queue commands with Exim's own binary and the mail channel's sendmail go
// to the helper; a configured command never does, whatever its arguments.
TEST(HelperProtocolTest, OnlyExactCommandsBecomeRequests) {
  // The match is on the full path: /usr/sbin/exim and /usr/sbin/exim4 both qualify,
  // /usr/local/bin/exim does not, even with arguments that would be accepted otherwise.
  const std::vector<std::string> exims = {"/usr/sbin/exim", "/usr/sbin/exim4"};
  const struct {
    ChildRequest run;
    // nullopt means that HelperRequestFor must return an error. The arguments are checked to the
    // end, so one -odi after a valid ID turns the whole command down.
    std::optional<HelperRequest> want;
  } cases[] = {
      {{.argv = {"/usr/sbin/exim4", "-bpr"}}, HelperRequest{.verb = HelperVerb::kList}},
      {{.argv = {"/usr/sbin/exim", "-Mvh", kId}},
       HelperRequest{.verb = HelperVerb::kHeader, .ids = {kId}}},
      {{.argv = {"/usr/sbin/exim", "-Mf", kId, kNewId}},
       HelperRequest{.verb = HelperVerb::kFreeze, .ids = {kId, kNewId}}},
      {{.argv = {"/usr/sbin/sendmail", "-t", "-i"}, .input = "To: a@example.com\n\nx\n"},
       HelperRequest{.verb = HelperVerb::kSubmit, .mail = "To: a@example.com\n\nx\n"}},
      {{.argv = {"/usr/local/bin/exim", "-bpr"}}, std::nullopt},
      {{.argv = {"/usr/sbin/exim", "-bp"}}, std::nullopt},
      {{.argv = {"/usr/sbin/exim", "-Mvh", kId, kId}}, std::nullopt},
      {{.argv = {"/usr/sbin/exim", "-Mvh", "-C/tmp/x"}}, std::nullopt},
      {{.argv = {"/usr/sbin/exim", "-Mf"}}, std::nullopt},
      {{.argv = {"/usr/sbin/exim", "-Mf", kId, "-odi"}}, std::nullopt},
      {{.argv = {"/usr/sbin/exim", "-Mrm", kId}}, std::nullopt},
      {{.argv = {"/usr/sbin/sendmail", "-t", "-i"}}, std::nullopt},  // nothing to send
      {{.argv = {"/usr/sbin/sendmail", "-t"}, .input = "x"}, std::nullopt},
      {{.argv = {"/usr/sbin/sendmail", "-t", "-i", "-f", "a"}, .input = "x"}, std::nullopt},
      {{.argv = {"/usr/local/bin/suspend", "-Mf", kId}}, std::nullopt},
      {{.argv = {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Result<HelperRequest> got = HelperRequestFor(c.run, exims, "/usr/sbin/sendmail");
    // The label guards the empty argv of the last case, where argv[0] and back() would be
    // undefined behaviour.
    const std::string what =
        c.run.argv.empty() ? "(none)" : c.run.argv[0] + " " + c.run.argv.back();
    if (c.want) {
      ASSERT_TRUE(got.ok()) << what << ": " << got.error().text();
      EXPECT_EQ(got.value(), *c.want) << what;
    } else {
      EXPECT_FALSE(got.ok()) << what;
    }
  }
}

}  // namespace
}  // namespace mw
