/*
 * Fixes the exact bytes of the JSON written for findings, first for single strings and then for a
 * whole line. Both functions append to the caller's string, so each case starts with an empty one.
 */
#include "report/finding_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace mw {
namespace {

TEST(FindingJsonTest, StringsAreValidJsonWhateverTheBytes) {
  const struct {
    std::string in;
    std::string out;  // the literal, quotes included
  } cases[] = {
      {"plain", R"("plain")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("esc\x1b[2Jnul\0x", 12), R"("esc\u001b[2Jnul\u0000x")"},
      {"Gr\xc3\xbc\xc3\x9f\xe2\x82\xac \xf0\x9f\x93\xa7",
       "\"Gr\xc3\xbc\xc3\x9f\xe2\x82\xac \xf0\x9f\x93\xa7\""},
      {"bad\xff"
       "byte",
       R"("bad\ufffdbyte")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"del\x7f", "\"del\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // A second opinion from an independent parser, in case an expected literal is itself wrong.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(FindingJsonTest, ObjectHasTheTableColumnsInOrder) {
  std::string out;
  AppendFindingJsonLine(out, Finding{.kind = FindingKind::kLocalRelay,
                                     .time = "2026-12-15 03:21:00",
                                     .reference_id = "1xdJ64-0006v1-0x",
                                     .source = "Local relay",
                                     .sender = "bob@example.com",
                                     .timeinterval = "5/m",
                                     .remarks = "Spam T=>\"x\"",
                                     .transaction_log = "line"});
  // The kind is set but gets no key, and the unset cwd and authsender appear as empty strings
  // instead of being left out.
  EXPECT_EQ(out, R"({"time":"2026-12-15 03:21:00","reference_id":"1xdJ64-0006v1-0x",)"
                 R"("source":"Local relay","sender":"bob@example.com","cwd":"","authsender":"",)"
                 R"("timeinterval":"5/m","remarks":"Spam T=>\"x\"","transaction_log":"line"})"
                 "\n");
}

}  // namespace
}  // namespace mw
