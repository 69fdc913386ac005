/*
 * Checks the text an alert turns into: a JSON document, a mail with headers and body, and the
 * short reason for a failed child process. The JSON and mail tests share one alert with awkward
 * sender and remarks text, so changing it shifts what both expect.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "alerts/alert.h"
#include "alerts/channels.h"

namespace mw {
namespace {

Alert TwoFindings() {
  Alert a;
  // The two findings differ only in id, so the id 9 at index 1 also proves their order.
  for (int64_t id : {7, 9}) {
    a.findings.push_back(StoredFinding{
        .id = id,
        .finding = Finding{.kind = FindingKind::kAuthenticated,
                           .source = std::string(kSourceAuthenticated),
                           // Sender-controlled text that would add a header or a recipient.
                           .sender = "x@evil.example\nBcc: victim@example.org",
                           .remarks = std::string(300, '=') + " \xFF caf\xC3\xA9"}});
  }
  return a;
}

TEST(AlertTextTest, JsonHoldsTheSenderAndEveryFinding) {
  nlohmann::json doc = nlohmann::json::parse(AlertJson(TwoFindings(), "web1"));
  EXPECT_EQ(doc["host"], "web1");
  EXPECT_EQ(doc["kind"], "authenticated");
  EXPECT_EQ(doc["sender"], "x@evil.example\nBcc: victim@example.org");
  EXPECT_EQ(doc["count"], 2);
  ASSERT_EQ(doc["findings"].size(), 2u);
  EXPECT_EQ(doc["findings"][1]["id"], 9);
  EXPECT_EQ(doc["findings"][1]["kind"], "authenticated");
}

TEST(AlertTextTest, MailHeadersHoldOnlyConfiguredAndFixedText) {
  const std::string mail =
      AlertMail(TwoFindings(), "web1\nX: y", {"a@example.com", "b@example.com"});
  const size_t end = mail.find("\n\n");
  ASSERT_NE(end, std::string::npos);
  // The host's line break, colon and space are dropped, so "web1\nX: y" reads "web1Xy" and the
  // subject stays one header.
  EXPECT_EQ(mail.substr(0, end + 1),
            "To: a@example.com, b@example.com\n"
            "Subject: mailwarden alert on web1Xy: 2 findings (authenticated)\n"
            "Auto-Submitted: auto-generated\n"
            "MIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=utf-8\n"
            "Content-Transfer-Encoding: quoted-printable\n");
  const std::string body = mail.substr(end + 2);
  // Quoted-printable: no line over 76 characters, only printable ASCII.
  size_t line = 0;
  for (char c : body) {
    ASSERT_TRUE(c == '\n' || (c >= 32 && c <= 126)) << static_cast<int>(c);
    line = c == '\n' ? 0 : line + 1;
    // The 300 equals signs take three characters each once encoded, 900 in all, so the body must
    // be wrapped to pass.
    ASSERT_LE(line, 76u);
  }
  // The sender's line break is escaped inside the JSON, never a line of its own.
  EXPECT_EQ(body.find("\nBcc:"), std::string::npos);
  EXPECT_NE(body.find("x@evil.example\\nBcc: victim@example.org"), std::string::npos);
  EXPECT_NE(body.find("caf=C3=A9"), std::string::npos);
  EXPECT_NE(body.find("=EF=BF=BD"), std::string::npos);  // the invalid byte, replaced
}

TEST(AlertTextTest, ChildFailures) {
  // The control byte becomes a question mark, and the output is cut at its first line feed.
  EXPECT_EQ(ChildFailureText({.exited = true, .exitCode = 75, .output = "temp\x01 fail\nmore"}),
            "exit 75: temp? fail");
  // A timeout takes precedence over the signal, so 9 is not mentioned.
  EXPECT_EQ(ChildFailureText({.signal = 9, .timedOut = true}), "timed out");
}

}  // namespace
}  // namespace mw
