/*
 * Checks the functions that read Exim's text: one judges whether a string is a message ID, one
 * turns a queue listing into messages with their frozen marks, and one turns a spool header into a
 * SpoolHeader. The tests work on fixed strings alone, so they run no Exim and can go in any order.
 * Much of the input imitates Exim's own syntax inside text that a sender controls, such as a HELO
 * name, a subject or a recipient. The expected results pin down that such text changes no flag,
 * and that a header which is cut short or has another shape gives an error instead of a partly
 * filled result.
 */
#include "actions/exim_queue.h"

#include <gtest/gtest.h>

namespace mw {
namespace {

// Two forms pass: groups of 6, 6 and 2 letters or digits, and the longer one of 6, 11 and 4,
// joined by hyphens. The whole text has to match, so a valid ID followed by "-H" or " --help" is
// refused, as is the long form with only 3 characters at its end.
TEST(EximQueueTest, MessageIdForms) {
  struct Case {
    const char* text;
    bool id;
  } cases[] = {
      {"1xdPVQ-0000PB-02", true},
      {"1rAbCd-00000000Xyz-ABcd", true},
      {"1xdPVQ-0000PB-0", false},
      {"1xdPVQ-0000PB-02-H", false},
      {"1xdPVQ_0000PB-02", false},
      {"1xdPV!-0000PB-02", false},
      {"-Mrm", false},
      {"", false},
      {"1xdPVQ-0000PB-02 --help", false},
      {"1rAbCd-00000000Xyz-ABc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsEximMessageId(c.text), c.id) << c.text;
}

// The mark counts only outside the sender's angle brackets. The indented recipient lines give no
// message of their own, even the last one, which starts with text shaped like an ID but has no age
// and size before it.
TEST(EximQueueTest, ListingGivesEachMessageAndItsFrozenMark) {
  // As exim -bpr prints it; the last sender chose a local part that looks like the mark.
  const std::string listing =
      " 0m   396 1xdPVP-0000Oy-2y <mwlabweb@mwlab.example>\n"
      "          customer1@remote.example\n"
      "\n"
      "25h  2.1K 1xdPVQ-0000PB-02 <mwlabweb@mwlab.example> *** frozen ***\n"
      "          customer2@remote.example\n"
      "\n"
      " 3d   460 1xdPVQ-0000QN-1x <>\n"
      "        D x@mwlab.example\n"
      "          y@mwlab.example\n"
      "\n"
      " 5m   500 1rAbCd-00000000Xyz-ABcd <\"x *** frozen ***\"@evil.example>\n"
      "          1xdPVQ-0000ZZ-00 <not@a.message>\n";
  // Comparing whole vectors also checks the order and that nothing extra was found. The last
  // message has no blank line after its recipients and must still appear.
  EXPECT_EQ(ParseQueueListing(listing),
            (std::vector<QueuedMessage>{{"1xdPVP-0000Oy-2y", false},
                                        {"1xdPVQ-0000PB-02", true},
                                        {"1xdPVQ-0000QN-1x", false},
                                        {"1rAbCd-00000000Xyz-ABcd", false}}));
  // Empty output means an empty queue.
  EXPECT_TRUE(ParseQueueListing("").empty());
}

// The start of `exim -Mvh` for a message that a script submitted, as Exim 4.96 wrote it.
const char kLocalHeader[] =
    "1xdPVQ-0000PB-02-H\n"
    "mwlabweb 1002 1002\n"
    "<mwlabweb@mwlab.example>\n"
    "1797329496 0\n"
    "-received_time_usec .012746\n"
    "-ident mwlabweb\n"
    "-received_protocol local\n"
    "-auth_id mwlabweb\n"
    "-auth_sender mwlabweb@mwlab.example\n"
    "-local\n"
    "XX\n"
    "1\n"
    "-local@remote.example\n"
    "\n"
    "027  Subject: -frozen -host_auth\n";

// Nothing follows "XX" here, so the variables must be readable without a recipient list. "-frozen"
// carries a value, yet the result is a plain true.
const char kSmtpHeader[] =
    "1xdPVQ-0000QN-1x-H\n"
    "Debian-exim 102 105\n"
    "<mwlabuser@mwlab.example>\n"
    "1797329496 0\n"
    "--helo_name -local\n"
    "-host_address [192.0.2.10]:52714\n"
    "-host_auth dovecot_login\n"
    "-received_protocol esmtpa\n"
    "--auth_id mwlabuser@mwlab.example\n"
    "-frozen 1797329522\n"
    "XX\n";

// Both headers carry an auth_id, so it can't tell the two kinds of message apart: smtpAuth follows
// "-host_auth" and local follows "-local". In the local header, the recipient and the subject
// after "XX" spell further flags, which must leave frozen and smtpAuth false.
TEST(EximQueueTest, SpoolHeaderReadsOnlyExim_sOwnVariables) {
  Result<SpoolHeader> local = ParseSpoolHeader("1xdPVQ-0000PB-02", kLocalHeader);
  ASSERT_TRUE(local.ok()) << local.error().text();
  EXPECT_EQ(local.value(), (SpoolHeader{.login = "mwlabweb",
                                        .uid = 1002,
                                        .sender = "mwlabweb@mwlab.example",
                                        .local = true,
                                        .smtpAuth = false,
                                        .authId = "mwlabweb",
                                        .frozen = false}));

  // "--" marks a value from outside; the HELO name "-local" is a value, not a flag.
  Result<SpoolHeader> smtp = ParseSpoolHeader("1xdPVQ-0000QN-1x", kSmtpHeader);
  ASSERT_TRUE(smtp.ok()) << smtp.error().text();
  // The second line holds login, uid and gid in that order, so uid is 102 and not 105. The sender
  // loses its angle brackets.
  EXPECT_EQ(smtp.value(), (SpoolHeader{.login = "Debian-exim",
                                       .uid = 102,
                                       .sender = "mwlabuser@mwlab.example",
                                       .local = false,
                                       .smtpAuth = true,
                                       .authId = "mwlabuser@mwlab.example",
                                       .frozen = true}));
}

// Written by the lab's Exim 4.96 with ACL variables set (MWLAB_ACL_VARS=1): acl_c0, and
// acl_m_subject and acl_m1 from the subject, each "%%" of it a line feed in acl_m1.
// A script's message with the subject "Offer%%-local for you" ...
const char kLocalHeaderWithAclVariables[] =
    "1xdYoQ-0003ee-15-H\n"
    "mwlabweb 1001 1001\n"
    "<mwlabweb@mwlab.example>\n"
    "1797365270 0\n"
    "-received_time_usec .336923\n"
    "-received_time_complete 1797365270.339781\n"
    "-ident mwlabweb\n"
    "-received_protocol local\n"
    "-aclc 0 16\n"
    "local submission\n"
    "--aclm _subject 21\n"
    "Offer%%-local for you\n"
    "--aclm 1 20\n"
    "Offer\n"
    "-local for you\n"
    "-body_linecount 1\n"
    "-max_received_linelength 30\n"
    "-auth_id mwlabweb\n"
    "-auth_sender mwlabweb@mwlab.example\n"
    "-allow_unqualified_recipient\n"
    "-allow_unqualified_sender\n"
    "-deliver_firsttime\n"
    "-local\n"
    "-tls_resumption A\n"
    "XX\n"
    "1\n"
    "customer1@remote.example\n"
    "\n"
    "196P Received: from mwlabweb by mail.mwlab.example with local (Exim 4.96)\n";

// ... and an authenticated SMTP client's with "Invoice%%-local%%-host_auth x": a reader
// that took the value's lines for variables would call it a local submission.
const char kSmtpHeaderWithAclVariables[] =
    "1xdYoQ-0003ew-29-H\n"
    "Debian-exim 102 105\n"
    "<mwlabuser@mwlab.example>\n"
    "1797365270 0\n"
    "-received_time_usec .668721\n"
    "-received_time_complete 1797365270.670610\n"
    "--helo_name desktop.customer.example\n"
    "-host_address [192.0.2.10]:50556\n"
    "-host_auth dovecot_login\n"
    "-host_auth_pubname LOGIN\n"
    "-interface_address [192.0.2.1]:25\n"
    "-received_protocol esmtpa\n"
    "-aclc 0 10\n"
    "192.0.2.10\n"
    "--aclm _subject 29\n"
    "Invoice%%-local%%-host_auth x\n"
    "--aclm 1 27\n"
    "Invoice\n"
    "-local\n"
    "-host_auth x\n"
    "-body_linecount 3\n"
    "-max_received_linelength 56\n"
    "--auth_id mwlabuser@mwlab.example\n"
    "-deliver_firsttime\n"
    "-tls_resumption A\n"
    "XX\n"
    "1\n"
    "customer1@remote.example\n"
    "\n";

// An ACL variable states its value's length in bytes, and the value may span lines, so it has to
// be skipped by count and not line by line.
TEST(EximQueueTest, SpoolHeaderReadsPastAclVariablesOfRealExim) {
  Result<SpoolHeader> local = ParseSpoolHeader("1xdYoQ-0003ee-15", kLocalHeaderWithAclVariables);
  ASSERT_TRUE(local.ok()) << local.error().text();
  EXPECT_EQ(local.value(), (SpoolHeader{.login = "mwlabweb",
                                        .uid = 1001,
                                        .sender = "mwlabweb@mwlab.example",
                                        .local = true,
                                        .authId = "mwlabweb"}));
  // "--aclm 1 27" covers "Invoice", "-local" and "-host_auth x" with the two line feeds between
  // them: 7 + 1 + 6 + 1 + 12 = 27. The line feed after the value is not counted.
  Result<SpoolHeader> smtp = ParseSpoolHeader("1xdYoQ-0003ew-29", kSmtpHeaderWithAclVariables);
  ASSERT_TRUE(smtp.ok()) << smtp.error().text();
  EXPECT_EQ(smtp.value(), (SpoolHeader{.login = "Debian-exim",
                                       .uid = 102,
                                       .sender = "mwlabuser@mwlab.example",
                                       .local = false,
                                       .smtpAuth = true,
                                       .authId = "mwlabuser@mwlab.example"}));
}

// ACL variables as a configuration or a sender could make them.
TEST(EximQueueTest, SpoolHeaderAclVariablesTable) {
  const std::string start =
      "1xdPVQ-0000QN-1x-H\nDebian-exim 102 105\n<u@c.example>\n1797329496 0\n"
      "-host_auth dovecot_login\n";
  // The auth_id comes after the inserted variables, so the expected authId appears only if reading
  // resumes at the exact end of the value. The "-local" below "XX" stands among the recipients and
  // must not set the flag.
  const std::string end = "--auth_id u@c.example\nXX\n1\n-local\n\n";
  struct Case {
    const char* name;
    // Placed between start and end. In the first case, length 7 is a line feed plus the six
    // characters of "-local".
    std::string variables;
    std::string error;  // empty: read, as an authenticated message and nothing else
  } cases[] = {
      {"a value that is a line feed and -local", "-aclm _x 7\n\n-local\n", ""},
      {"a value of only line feeds", "-aclc _y 3\n\n\n\n\n", ""},
      {"an empty value", "-aclm 2 0\n\n", ""},
      {"the form of Exim before 4.64", "-acl 11 6\n-local\n", ""},
      {"a value from outside, marked --", "--aclc 9 6\n-local\n", ""},
      {"variables it does not know", "-spam_score_int 52\n-dsn_ret 1\n-tls_cipher x\n", ""},
      {"a length past the end", "-aclm _x 4000\n-local\n",
       "spool header of 1xdPVQ-0000QN-1x cut short"},
      {"a length one short", "-aclm _x 5\n-local\n", "spool header of 1xdPVQ-0000QN-1x cut short"},
      {"a huge length", "-aclm _x 99999999999999999999999\n-local\n",
       "spool header of 1xdPVQ-0000QN-1x: bad ACL variable aclm"},
      {"the largest length", "-aclm _x 18446744073709551615\n-local\n",
       "spool header of 1xdPVQ-0000QN-1x cut short"},
      {"no length", "-aclm _x\n-local\n",
       "spool header of 1xdPVQ-0000QN-1x: bad ACL variable aclm"},
      {"a signed length", "-aclc _x -1\n-local\n",
       "spool header of 1xdPVQ-0000QN-1x: bad ACL variable aclc"},
      {"no name", "-aclc  6\n-local\n", "spool header of 1xdPVQ-0000QN-1x: bad ACL variable aclc"},
  };
  // A number that can't be read as a length gives "bad ACL variable", while a readable one that
  // doesn't fit the text gives "cut short". Length 5 for "-local" leaves "l" where the closing
  // line feed belongs. 18446744073709551615 is the largest 64-bit value, so adding 1 for that line
  // feed would wrap to 0 and slip past a careless bounds check.
  for (const Case& c : cases) {
    Result<SpoolHeader> h = ParseSpoolHeader("1xdPVQ-0000QN-1x", start + c.variables + end);
    if (!c.error.empty()) {
      ASSERT_FALSE(h.ok()) << c.name;
      EXPECT_EQ(h.error().text(), c.error) << c.name;
      // A refused header has no fields to compare.
      continue;
    }
    ASSERT_TRUE(h.ok()) << c.name << ": " << h.error().text();
    // The fields not named here, local and frozen among them, must still have their initial
    // values.
    EXPECT_EQ(h.value(), (SpoolHeader{.login = "Debian-exim",
                                      .uid = 102,
                                      .sender = "u@c.example",
                                      .smtpAuth = true,
                                      .authId = "u@c.example"}))
        << c.name;
  }
  // Output that ends inside the variables (Exim's output cut off) is no header to go by.
  for (const std::string& text : {start, start + "-aclm _x 3\nab", start + "--auth_id u@c"}) {
    // The first text ends on a complete line and lacks only "XX", the second has 2 of the 3 bytes
    // announced, and the third stops in the middle of a line.
    Result<SpoolHeader> h = ParseSpoolHeader("1xdPVQ-0000QN-1x", text);
    ASSERT_FALSE(h.ok()) << text;
    EXPECT_EQ(h.error().text(), "spool header of 1xdPVQ-0000QN-1x cut short");
  }
}

// The first four lines are fixed: ID with "-H", login with uid and gid, bracketed sender, and
// times. None of these texts has an "XX" either, yet the error is not "cut short", so a fault in
// those lines is the one reported.
TEST(EximQueueTest, SpoolHeaderOfAnotherShapeIsRefused) {
  for (const char* text : {
           "",
           "1xdPVQ-0000QN-1x-H\nDebian-exim 102 105\n<a@b>\n1797329496 0\n",  // other ID
           "1xdPVQ-0000PB-02-H\nmwlabweb 1002\n<a@b>\n1 0\n",                 // no gid
           "1xdPVQ-0000PB-02-H\nmwlabweb x 1002\n<a@b>\n1 0\n",               // uid no number
           "1xdPVQ-0000PB-02-H\nmwlabweb 1002 1002\na@b\n1 0\n",              // sender unbracketed
           "1xdPVQ-0000PB-02-H\nmwlabweb 1002 1002\n<a@b>\n",                 // cut short
       }) {
    Result<SpoolHeader> h = ParseSpoolHeader("1xdPVQ-0000PB-02", text);
    ASSERT_FALSE(h.ok()) << text;
    // The error names the ID that was asked for, even when the text carries a different one.
    EXPECT_EQ(h.error().text(), "not the spool header of 1xdPVQ-0000PB-02");
  }
}

}  // namespace
}  // namespace mw
