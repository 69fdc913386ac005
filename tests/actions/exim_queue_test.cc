#include "actions/exim_queue.h"

#include <gtest/gtest.h>

namespace mw {
namespace {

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
  EXPECT_EQ(ParseQueueListing(listing),
            (std::vector<QueuedMessage>{{"1xdPVP-0000Oy-2y", false},
                                        {"1xdPVQ-0000PB-02", true},
                                        {"1xdPVQ-0000QN-1x", false},
                                        {"1rAbCd-00000000Xyz-ABcd", false}}));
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
  EXPECT_EQ(smtp.value(), (SpoolHeader{.login = "Debian-exim",
                                       .uid = 102,
                                       .sender = "mwlabuser@mwlab.example",
                                       .local = false,
                                       .smtpAuth = true,
                                       .authId = "mwlabuser@mwlab.example",
                                       .frozen = true}));
}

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
    EXPECT_EQ(h.error().text(), "not the spool header of 1xdPVQ-0000PB-02");
  }
}

}  // namespace
}  // namespace mw
