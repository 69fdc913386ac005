// The helper runs fixed programs: Exim's queue commands with the request's IDs only,
// and sendmail with the mail on its standard input, delivered in the foreground.
#include "eximhelper/helper_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eximhelper/helper_protocol.h"
#include "support/fake_exim.h"

namespace mw {
namespace {

// Any executable file stands for Exim: the fake plays it by its path.
const char kExim[] = "/bin/true";
// The first candidate does not exist, so the helper has to pass over it and run the second one;
// that is why the expected Exim commands below begin with kExim.
const HelperPrograms kPrograms{.eximCandidates = {"/nonexistent/exim", kExim},
                               .sendmail = "/usr/sbin/sendmail"};

// The client only chooses a verb and supplies IDs or a mail; program and options come from the
// helper. For submit these include -odf, and U+00FF in the JSON reaches the program's input as the
// single byte 0xFF.
TEST(HelperServerTest, EachVerbRunsItsFixedCommand) {
  const std::string id = "1xdJ64-0006v1-0a";
  const struct {
    std::string line;
    std::vector<std::string> argv;
    std::string input;
  } cases[] = {
      {R"({"verb":"list"})", {kExim, "-bpr"}, ""},
      {R"({"verb":"header","id":")" + id + R"("})", {kExim, "-Mvh", id}, ""},
      {R"({"verb":"freeze","ids":[")" + id + R"(","1xdJ64-0006v2-0b"]})",
       {kExim, "-Mf", id, "1xdJ64-0006v2-0b"},
       ""},
      {R"({"verb":"submit","mail":"To: a@example.com\n\nhi\u00ff\n"})",
       {"/usr/sbin/sendmail", "-t", "-i", "-odf"},
       "To: a@example.com\n\nhi\xFF\n"},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so that Runs() holds this request's command and no other.
    testing::FakeEximRunner exim(kExim);
    const std::string answer = AnswerHelperRequest(c.line, exim, kPrograms);
    Result<ChildOutcome> outcome = ParseHelperAnswer(answer);
    ASSERT_TRUE(outcome.ok()) << c.line << ": " << outcome.error().text();
    ASSERT_EQ(exim.Runs().size(), 1u) << c.line;
    EXPECT_EQ(exim.Runs()[0].argv, c.argv) << c.line;
    EXPECT_EQ(exim.Runs()[0].input, c.input) << c.line;
    EXPECT_EQ(exim.Runs()[0].timeLimit, kHelperProgramTimeLimit);
  }
}

TEST(HelperServerTest, OutcomeAndOutputComeBack) {
  testing::FakeEximRunner exim(kExim);
  exim.Add({.id = "1xdJ64-0006v1-0a", .sender = "bob@example.com", .frozen = true});
  Result<ChildOutcome> listed =
      ParseHelperAnswer(AnswerHelperRequest(R"({"verb":"list"})", exim, kPrograms));
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_TRUE(listed.value().succeeded());
  EXPECT_EQ(listed.value().output,
            " 0m   396 1xdJ64-0006v1-0a <bob@example.com> *** frozen ***\n"
            "          someone@remote.example\n\n");

  // No such message was added, so the program fails with status 1. That still counts as an
  // answered request: the parser returns an outcome and not an error, which it keeps for refusals
  // and malformed answers.
  Result<ChildOutcome> gone = ParseHelperAnswer(
      AnswerHelperRequest(R"({"verb":"header","id":"1xdJ64-0006v9-0z"})", exim, kPrograms));
  ASSERT_TRUE(gone.ok()) << gone.error().text();
  EXPECT_EQ(gone.value().exitCode, 1);
  EXPECT_EQ(gone.value().output,
            "Failed to open input file for 1xdJ64-0006v9-0z-H: No such file or directory\n");
}

// One bad entry refuses a freeze request as a whole: the valid ID before --help is not frozen
// either.
TEST(HelperServerTest, RefusedRequestsRunNothing) {
  for (const char* line : {R"({"verb":"freeze","ids":["1xdJ64-0006v1-0a","--help"]})",
                           R"({"verb":"exec","argv":["/bin/sh","-c","id"]})", "{"}) {
    testing::FakeEximRunner exim(kExim);
    // Receives the bare reason; the answer to the client carries the same words after the prefix.
    std::string refused;
    Result<ChildOutcome> answer =
        ParseHelperAnswer(AnswerHelperRequest(line, exim, kPrograms, &refused));
    ASSERT_FALSE(answer.ok()) << line;
    EXPECT_EQ(answer.error().text(), "the Exim helper refused: " + refused) << line;
    EXPECT_TRUE(exim.Runs().empty()) << line;
  }
  // The request is valid this time, and the refusal comes from finding no usable file among the
  // candidates.
  testing::FakeEximRunner exim(kExim);
  Result<ChildOutcome> no_exim = ParseHelperAnswer(AnswerHelperRequest(
      R"({"verb":"list"})", exim, HelperPrograms{.eximCandidates = {"/nonexistent/exim"}}));
  ASSERT_FALSE(no_exim.ok());
  EXPECT_EQ(no_exim.error().text(), "the Exim helper refused: no Exim binary here");
}

}  // namespace
}  // namespace mw
