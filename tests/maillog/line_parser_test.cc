#include "maillog/line_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture_log.h"
#include "support/parser_recorders.h"

namespace mw {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;

// The text fields in declaration order, for whole-record comparisons.
std::vector<std::string> Fields(const EmailTransaction& r) {
  return {r.MessageID, r.Timestamp, r.Sender, r.Protocol, r.AuthUser, r.EmailSubject,
          r.Remarks,   r.LogLines,  r.User,   r.CWD,      r.IP,       r.Status};
}

class LineParserTest : public ::testing::Test {
 protected:
  testing::CapturedLog log;
  testing::FakeClock& clock = log.clock;
  testing::ArrivalRecorder rules;
  LineParser parser{clock, rules, log.logger};
};

TEST_F(LineParserTest, LocalScriptWorkedExample) {
  const std::string arrival =
      "2024-05-01 13:45:10 MSGID-000001-AB <= SENDER U=ACCOUNT P=local S=2048 "
      "T=\"MONTHLY REPORT\" for RECIPIENT-ADDRESS";
  parser.ProcessLine(
      "2024-05-01 13:45:10 cwd=/home/ACCOUNT/public_html 3 args: /usr/sbin/sendmail -t -i");
  parser.ProcessLine(arrival);
  // Held back after the directory line until the read ends.
  EXPECT_EQ(parser.HeldLines(), 2u);
  EXPECT_TRUE(rules.seen.empty());
  parser.EndOfRead();

  ASSERT_EQ(rules.seen.size(), 1u);
  EXPECT_EQ(Fields(rules.seen[0]),
            (std::vector<std::string>{"MSGID-000001-AB", "2024-05-01 13:45:10", "SENDER", "local",
                                      "", "MONTHLY REPORT", "", arrival, "ACCOUNT",
                                      "/home/ACCOUNT/public_html", "", ""}));
  EXPECT_EQ(rules.seen[0].LastActive, clock.Now());
  EXPECT_EQ(parser.WaitingDirectories(), 0u);
  EXPECT_EQ(parser.HeldLines(), 0u);
}

// The same submission under each stamp form Exim writes (+millisec, log_timezone, +pid
// and their combinations) gives the same record; the time kept is the stamp's date and
// time of day, as without them.
TEST(LineParserStampsTest, EveryStampFormGivesTheSameRecord) {
  for (const char* tail : {" ", ".296 ", " +0100 ", " -0530 ", ".296 +0100 "}) {
    for (const bool pid : {false, true}) {
      testing::CapturedLog log;
      testing::ArrivalRecorder rules;
      LineParser parser{log.clock, rules, log.logger};
      const std::string stamp = "2024-05-01 13:45:10" + std::string(tail) + (pid ? "[4711] " : "");
      const std::string arrival =
          stamp + "MSGID-000001-AB <= SENDER U=ACCOUNT P=local S=2048 T=\"HI\" for R@X";
      parser.ProcessLine(stamp + "cwd=/home/ACCOUNT/public_html 3 args: /usr/sbin/sendmail -t");
      parser.ProcessLine(arrival);
      parser.ProcessLine(stamp + "MSGID-000001-AB Completed");
      parser.EndOfRead();
      ASSERT_EQ(rules.seen.size(), 1u) << stamp;
      EXPECT_EQ(Fields(rules.seen[0]),
                (std::vector<std::string>{"MSGID-000001-AB", "2024-05-01 13:45:10", "SENDER",
                                          "local", "", "HI", "", arrival, "ACCOUNT",
                                          "/home/ACCOUNT/public_html", "", ""}))
          << stamp;
    }
  }
}

// Lines Debian's Exim 4.96 wrote in the lab under log settings a hosting server runs:
// Exim's default selector, +all (I=, L.-, M8S=, RT=, id*=, "from <...>"), TLS with the
// client's certificate subject (+tls_peerdn: a DN the client chose, holding a quoted
// A= and U=), log_timezone with a negative and a positive offset, and the QT= that
// +queue_time_overall puts after "Completed". Each submission gives the same record as
// under the hosting set.
TEST(LineParserSelectorsTest, ArrivalsAsRealEximWroteThem) {
  struct Case {
    std::vector<std::string> lines;  // the arrival last but for a Completed line
    // Sender, Protocol, AuthUser, EmailSubject, User, CWD, IP
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"2026-12-15 23:28:32 1xdbwe-0004v9-0x <= mwlabweb@mwlab.example U=mwlabweb P=local "
        "S=384"},
       {"mwlabweb@mwlab.example", "local", "", "", "mwlabweb", "", ""}},
      {{"2026-12-15 23:28:32 1xdbwe-0004w4-2R <= mwlabuser@mwlab.example "
        "H=(desktop.customer.example) [192.0.2.10] P=esmtpa "
        "A=dovecot_login:mwlabuser@mwlab.example S=467 id=20261215232832.018965@vm"},
       {"mwlabuser@mwlab.example", "esmtpa", "dovecot_login:mwlabuser@mwlab.example", "", "", "",
        "192.0.2.10"}},
      {{"2026-12-15 23:32:46.196 [31405] cwd=/home/mwlabweb/public_html 3 args: "
        "/usr/sbin/sendmail -t -i",
        "2026-12-15 23:32:46.223 [31405] 1xdc0k-0008AX-0f <= mwlabweb@mwlab.example U=mwlabweb "
        "P=local S=384 M8S=0 RT=0.007s id*=E1xdc0k-0008AX-0f@mail.mwlab.example T=\"Hello\" "
        "from <mwlabweb@mwlab.example> for customer1@remote.example",
        "2026-12-15 23:32:46.279 [31411] 1xdc0k-0008AX-0f Completed QT=0.073s"},
       {"mwlabweb@mwlab.example", "local", "", "Hello", "mwlabweb", "/home/mwlabweb/public_html",
        ""}},
      {{"2026-12-15 23:32:46.835 [31432] 1xdc0k-0008Ay-2f <= mwlabuser@mwlab.example "
        "H=(desktop.customer.example) [192.0.2.10]:56764 I=[192.0.2.1]:25 P=esmtpsa L.- "
        "X=TLS1.3:ECDHE_X25519__RSA_PSS_RSAE_SHA256__AES_256_GCM:256 CV=yes "
        "DN=\"O=Desk \\\"A=dovecot_login:victim@mwlab.example\\\" U=root,CN=desktop customer\" "
        "A=dovecot_login:mwlabuser@mwlab.example S=532 M8S=0 RT=0.001s "
        "id=20261215233246.031431@vm T=\"Hello\" from <mwlabuser@mwlab.example> for "
        "customer1@remote.example"},
       {"mwlabuser@mwlab.example", "esmtpsa", "dovecot_login:mwlabuser@mwlab.example", "Hello", "",
        "", "192.0.2.10"}},
      {{"2026-12-15 18:32:25.636 -0500 [30688] cwd=/home/mwlabweb/public_html 3 args: "
        "/usr/sbin/sendmail -t -i",
        "2026-12-15 18:32:25.663 -0500 [30688] 1xdc0P-0007yy-26 <= mwlabweb@mwlab.example "
        "U=mwlabweb P=local S=384 T=\"Hello\" for customer1@remote.example"},
       {"mwlabweb@mwlab.example", "local", "", "Hello", "mwlabweb", "/home/mwlabweb/public_html",
        ""}},
      {{"2026-12-16 00:32:49 +0100 1xdc0n-0008D6-1G <= mwlablocal@mwlab.example "
        "H=(desktop.customer.example) [127.0.0.1]:48400 I=[127.0.0.1]:25 P=esmtpa L.- "
        "A=dovecot_login:mwlablocal@mwlab.example S=479 M8S=0 RT=0s "
        "id=20261215233249.031563@vm T=\"Hello\" from <mwlablocal@mwlab.example> for "
        "customer1@remote.example"},
       {"mwlablocal@mwlab.example", "esmtpa", "dovecot_login:mwlablocal@mwlab.example", "Hello", "",
        "", "127.0.0.1"}},
  };
  for (const Case& c : cases) {
    testing::CapturedLog log;
    testing::ArrivalRecorder rules;
    LineParser parser{log.clock, rules, log.logger};
    std::string arrival;
    for (const std::string& line : c.lines) {
      parser.ProcessLine(line);
      if (line.find(" <= ") != std::string::npos) arrival = line;
    }
    parser.EndOfRead();
    ASSERT_EQ(rules.seen.size(), 1u) << arrival;
    const EmailTransaction& r = rules.seen[0];
    EXPECT_EQ(r.LogLines, arrival);
    EXPECT_EQ(r.Timestamp, arrival.substr(0, 19));
    EXPECT_EQ((std::vector<std::string>{r.Sender, r.Protocol, r.AuthUser, r.EmailSubject, r.User,
                                        r.CWD, r.IP}),
              c.want)
        << arrival;
    if (c.lines.back().ends_with("Completed QT=0.073s")) {
      EXPECT_EQ(parser.FindTransaction("1xdc0k-0008AX-0f")->Status, "Completed");
    }
  }
}

TEST_F(LineParserTest, AuthenticatedWorkedExample) {
  const std::string arrival =
      "2024-05-01 13:45:11 1xdJ64-0006v1-0x <= user1@example.com H=(DESKTOP-7QK2L1) "
      "[192.0.2.10]:39959 P=esmtpsa X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=no "
      "A=dovecot_login:user1@example.com S=1024 T=WORD for a@example.org";
  parser.ProcessLine(arrival);
  ASSERT_EQ(rules.seen.size(), 1u);
  EXPECT_EQ(Fields(rules.seen[0]),
            (std::vector<std::string>{
                "1xdJ64-0006v1-0x", "2024-05-01 13:45:11", "user1@example.com", "esmtpsa",
                "dovecot_login:user1@example.com", "WORD", "", arrival, "", "", "192.0.2.10", ""}));
}

TEST(ExtractKVTest, FieldsFromKeys) {
  struct Case {
    std::string rest;
    // AuthUser, IP, Protocol, EmailSubject, User
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a@b U=acct P=local", {"", "", "local", "", "acct"}},
      // Lower-case, two-letter and other single-letter keys do nothing.
      {"a@b id=x AU=y S=1 X=2 u=z", {"", "", "", "", ""}},
      // A key starts its field: text before it makes the field no key.
      {"a@b xA=1 9U=2 _P=3 -U=4", {"", "", "", "", ""}},
      // The last occurrence wins; quotes are stripped from both ends.
      {"a@b U=one U=\"two\" A=\"q\"", {"q", "", "", "", "two"}},
      // A value runs to the first space outside quotes; outer quotes are stripped.
      {"a@b A=\"\"q\"\"", {"q", "", "", "", ""}},
      {"a@b A=\"q", {"q", "", "", "", ""}},
      {"a@b U=\"a b\"c P=local", {"", "", "local", "", "a b\"c"}},
      // H= with an A= after the bracketed address sets IP; the A= may be anywhere after.
      {"a@b H=(x) [::1]:587 P=esmtpa S=9 A=plain:u", {"plain:u", "::1", "esmtpa", "", ""}},
      {"a@b H=mail.example [2001:db8::1]:25 A=login:u", {"login:u", "2001:db8::1", "", "", ""}},
      // Without a later A=, IP stays empty; the port may be missing (no +incoming_port).
      {"a@b A=x H=(x) [192.0.2.1]:25 P=esmtp", {"x", "", "esmtp", "", ""}},
      {"a@b H=(x) [192.0.2.1] A=x", {"x", "192.0.2.1", "", "", ""}},
      {"a@b H=[192.0.2.1] A=x", {"x", "192.0.2.1", "", "", ""}},
      {"a@b H=([2001:db8::10]) [2001:db8::10]:53929 A=x", {"x", "2001:db8::10", "", "", ""}},
      // An address that is not well formed sets nothing.
      {"a@b H=(x) [192.0.2.1]:2x5 A=x", {"x", "", "", "", ""}},
      {"a@b H=(x) [not-an-ip] A=x", {"x", "", "", "", ""}},
      // Keys come from fields only: never from the sender, the recipients, or inside a
      // quoted part of any value.
      {"\"U=root H=x [127.0.0.1]:1 A=x \"@evil.example P=esmtpa H=(h) [192.0.2.9]:5 A=plain:u "
       "id=\"q U=root \"@host for \"U=root \"@remote.example A=y",
       {"plain:u", "192.0.2.9", "esmtpa", "", ""}},
      // The subject comes from the T= field.
      {"a@b T=\"one two\" for r@x", {"", "", "", "one two", ""}},
      {"a@b T=a b c for r@x", {"", "", "", "a b c", ""}},
      // A quoted value is consumed whole: keys inside it are not searched again.
      {"a@b T=\"x U=evil A=evil\" U=good", {"", "", "", "x U=evil A=evil", "good"}},
      // Invalid bytes are ordinary characters of values.
      {"a\xFF@b U=us\xFF"
       "er A=\"\xC3\x28\"",
       {"\xC3\x28", "", "", "",
        "us\xFF"
        "er"}},
  };
  for (const Case& c : cases) {
    EmailTransaction r;
    extractKV(c.rest, r);
    EXPECT_EQ((std::vector<std::string>{r.AuthUser, r.IP, r.Protocol, r.EmailSubject, r.User}),
              c.want)
        << c.rest;
  }
}

TEST(ExtractKVTest, AbsentKeysKeepEarlierValues) {
  EmailTransaction r;
  r.AuthUser = "old-auth";
  r.IP = "old-ip";
  r.EmailSubject = "old-subject";
  extractKV("a@b U=u H=(x) [1.2.3.4]:25 P=local", r);
  EXPECT_EQ(r.AuthUser, "old-auth");
  EXPECT_EQ(r.IP, "old-ip");  // H= present, but no A= after it
  EXPECT_EQ(r.EmailSubject, "old-subject");
  EXPECT_EQ(r.User, "u");
}

TEST(ExtractTFieldTest, Subjects) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a@b T=\"MONTHLY REPORT\" for r@x", "MONTHLY REPORT"},
      {"a@b T=WORD", "WORD"},
      {"a@b T=WORD for r@x", "WORD"},
      {"a@b T=two words for r@x", "two words"},
      // The first " for " followed by an address with "@".
      {"a@b T=fit for purpose for r@x", "fit for purpose"},
      // Exim's escapes of the quoting are undone; a bare quote still ends the subject.
      {"a@b T=\"He said \\\"hi\\\"\" for r@x", "He said \"hi\""},
      {"a@b T=\"back\\\\slash\"", "back\\slash"},
      {"a@b T=\"\\\"FREE\\\" lottery winner\" for r@x", "\"FREE\" lottery winner"},
      {"a@b T=\"say \"hi\"\"", "say "},
      {"a@b T=\"\" for r@x", ""},
      {"a@b T=\"never closed for r@x", ""},
      {"a@b T= for r@x", ""},
      {"a@b T= x", ""},
      {"a@b T=words for nobody", ""},
      {"a@b S=1", ""},
      // Only a field named T is the subject; the sender is never a field.
      {"a@b XT=no T=yes", "yes"},
      {"T=start", ""},
      {"\"T=x \"@b P=local", ""},
      {"a@b id=\"T=no \"@h T=yes", "yes"},
      {"a@b T=Gr\\303\\274\\303\\237e", "Gr\\303\\274\\303\\237e"},
      {"a@b T=\"bytes \xFF\xFE here\"", "bytes \xFF\xFE here"},
  };
  for (const auto& [rest, want] : cases) EXPECT_EQ(ExtractTField(rest), want) << rest;
}

TEST_F(LineParserTest, DirectoryLines) {
  // A message line whose subject or sender holds "cwd=" stays a message line: the
  // arrival is counted and the text sets no directory.
  parser.ProcessLine("2024-05-01 13:45:10 id-1 <= a@b P=local T=\"see cwd=/tmp/y now\" for r@x");
  parser.ProcessLine("2024-05-01 13:45:10 id-2 <= cwd=/tmp/y@b P=local T=x for r@x");
  ASSERT_EQ(rules.seen.size(), 2u);
  EXPECT_EQ(rules.seen[0].EmailSubject, "see cwd=/tmp/y now");
  EXPECT_EQ(rules.seen[0].CWD, "");
  EXPECT_EQ(rules.seen[1].Sender, "cwd=/tmp/y@b");
  EXPECT_EQ(parser.WaitingDirectories(), 0u);

  // Only "cwd=" as the first field after the stamp (and process number) is a directory
  // line: text that a client or a customer chose never sets one. A directory line with no
  // value sets none either.
  for (const char* line : {
           "cwd=/home/evil 3 args: /usr/sbin/sendmail -t",
           "2024-05-01 13:45:10 rejected EHLO from [192.0.2.10]: syntactically invalid "
           "argument(s): cwd=/home/evil x",
           "2024-05-01 13:45:10 H=(client.example) [192.0.2.10] F=<\"cwd=/home/evil "
           "\"@evil.example> "
           "rejected RCPT <a@b>: relay not permitted",
           "2024-05-01 13:45:10 [12] x cwd=/home/evil",
           "2024-05-01 13:45:10 [] cwd=/home/evil",
           "2024-05-01 13:45:10 [1]cwd=/home/evil",
           "2024-05-01 13:45:10  cwd=/home/evil",
           "2024-05-01 13:45:1 cwd=/home/evil",
           " cwd=/home/evil 3 args: /usr/sbin/sendmail",
           "2024-05-01 13:45:10 cwd= 3 args: /usr/sbin/sendmail",
           "2024-05-01 13:45:10 cwd=\t 2 args: /usr/sbin/sendmail",
       }) {
    parser.ProcessLine(line);
    parser.EndOfRead();
    EXPECT_EQ(parser.WaitingDirectories(), 0u) << line;
  }

  // Unicode white space is trimmed; invalid bytes are not white space. The process
  // number of +pid pairs exactly.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-05-01 13:45:10 cwd=\t\xC2\xA0/home/b\xE3\x80\x80\r 2 args: /usr/sbin/sendmail",
       "/home/b"},
      {"2024-05-01 13:45:10 cwd=\xA0/x\xFF 2 args: /usr/sbin/sendmail", "\xA0/x\xFF"},
      {"2024-05-01 13:45:10 [4711] cwd=/home/a/public_html 2 args: /usr/sbin/sendmail",
       "/home/a/public_html"},
  };
  for (const auto& [line, dir] : cases) {
    rules.seen.clear();
    parser.ProcessLine(line);
    const std::string pid = line.find("[4711]") != std::string::npos ? "[4711] " : "";
    parser.ProcessLine("2024-05-01 13:45:10 " + pid + "id-3 <= a@b U=a P=local");
    parser.EndOfRead();
    ASSERT_EQ(rules.seen.size(), 1u) << line;
    EXPECT_EQ(rules.seen[0].CWD, dir) << line;
  }
}

TEST_F(LineParserTest, UnrecognisedLinesAreIgnored) {
  for (const char* line : {
           "2024-05-01 13:45:10 [1234]id-1 <= a@b P=local",
           "2024-05-01 13:45:10 +01:00 id-1 <= a@b P=local",  // not log_timezone's form
           "2024-05-01 13:45:10 id-1 Frozen (delivery error message)",
           "2024-05-01 13:45:10 id-1 ~~ x",
           "2024-5-01 13:45:10 id-1 <= a@b",
           "2024-05-01 13:45:10 id.1 <= a@b",
           "",
           "2024-05-01 13:45:10 SMTP connection from [192.0.2.1]:25 lost",
       }) {
    parser.ProcessLine(line);
  }
  EXPECT_EQ(parser.TransactionCount(), 0u);
  EXPECT_TRUE(rules.seen.empty());
}

TEST_F(LineParserTest, DeliveryAndCompletedLines) {
  parser.ProcessLine(
      "2024-05-01 13:00:00 id-1 => r@x R=dnslookup T=remote_smtp H=h [1.2.3.4]:25 A=x");
  const MonoTime first = clock.Now();
  clock.Advance(minutes(1));
  parser.ProcessLine("2024-05-01 13:01:00 id-1 ** r@x R=dnslookup: 550 unknown");
  auto r = parser.FindTransaction("id-1");
  ASSERT_TRUE(r.has_value());
  // Created by its first line, with that line's time; later lines only refresh LastActive.
  EXPECT_EQ(Fields(*r), (std::vector<std::string>{"id-1", "2024-05-01 13:00:00", "", "", "", "", "",
                                                  "", "", "", "", ""}));
  EXPECT_EQ(r->LastActive, first + minutes(1));

  // Completed for an unknown ID creates a record whose Status is "Completed".
  parser.ProcessLine("2024-05-01 13:02:00 id-2 Completed");
  EXPECT_EQ(parser.FindTransaction("id-2")->Status, "Completed");
  EXPECT_TRUE(rules.seen.empty());
}

// A second arrival of an ID is another message (a restarted Exim, an ID seen again after
// the sweep): it inherits nothing from the first, its directory included.
TEST_F(LineParserTest, SecondArrivalOfAnIdStartsAFreshRecord) {
  const std::string first = "2024-05-01 13:00:00 id-1 <= a@b P=local U=acct T=\"first\" for r@x";
  const std::string second = "2024-05-01 13:00:05 id-1 <= c@d P=local";
  parser.ProcessLine("2024-05-01 13:00:00 cwd=/home/a 3 args: /usr/sbin/sendmail -t");
  parser.ProcessLine(first);
  parser.ProcessLine("2024-05-01 13:00:01 id-1 Completed");
  parser.ProcessLine(second);
  parser.EndOfRead();
  ASSERT_EQ(rules.seen.size(), 2u);
  EXPECT_EQ(rules.seen[0].CWD, "/home/a");
  EXPECT_EQ(Fields(rules.seen[1]),
            (std::vector<std::string>{"id-1", "2024-05-01 13:00:05", "c@d", "local", "", "", "",
                                      second, "", "", "", ""}));
  EXPECT_EQ(parser.WaitingDirectories(), 0u);
  EXPECT_EQ(parser.TransactionCount(), 1u);
}

// A line before the arrival (the follower started mid-message) keeps its stamp and the
// directory it took for the arrival that follows.
TEST_F(LineParserTest, ArrivalAfterAnEarlierLineOfItsMessage) {
  parser.ProcessLine("2024-05-01 13:00:00 cwd=/home/a 3 args: /usr/sbin/sendmail -t");
  parser.ProcessLine("2024-05-01 13:00:00 id-1 Completed");
  parser.ProcessLine("2024-05-01 13:00:09 id-1 <= a@b P=local");
  parser.EndOfRead();
  ASSERT_EQ(rules.seen.size(), 1u);
  EXPECT_EQ(Fields(rules.seen[0]),
            (std::vector<std::string>{"id-1", "2024-05-01 13:00:00", "a@b", "local", "", "", "",
                                      "2024-05-01 13:00:09 id-1 <= a@b P=local", "", "/home/a", "",
                                      "Completed"}));
}

// The table is capped: a new message beyond the limit drops the one idle longest, and
// only the first drop is recorded until a sweep brings the table well below the limit.
TEST(LineParserCapTest, TableIsCappedAndDropsTheMessageIdleLongest) {
  testing::CapturedLog log;
  testing::ArrivalRecorder rules;
  LineParser parser(log.clock, rules, log.logger, 3);
  for (const char* id : {"a", "b", "c"}) {
    parser.ProcessLine(std::string("2024-05-01 13:00:00 ") + id + " <= x@y P=local");
    log.clock.Advance(std::chrono::seconds(1));
  }
  parser.ProcessLine("2024-05-01 13:00:03 a => r@x");  // b is now the one idle longest
  parser.ProcessLine("2024-05-01 13:00:04 d <= x@y P=local");
  parser.ProcessLine("2024-05-01 13:00:05 e <= x@y P=local");
  EXPECT_EQ(parser.TransactionCount(), 3u);
  EXPECT_TRUE(parser.FindTransaction("a").has_value());
  EXPECT_FALSE(parser.FindTransaction("b").has_value());
  EXPECT_FALSE(parser.FindTransaction("c").has_value());
  const std::vector<std::string> record = {
      "[LogMon] Transaction table full (3 messages): the messages idle longest are dropped to "
      "make room\n"};
  EXPECT_EQ(log.Messages(), record);
  // Every arrival still reached the rules.
  EXPECT_EQ(rules.seen.size(), 5u);

  log.clock.Advance(std::chrono::minutes(31));
  parser.CleanupStuckTransactions(std::chrono::minutes(30));
  EXPECT_EQ(parser.TransactionCount(), 0u);
  for (const char* id : {"f", "g", "h", "i"}) {
    parser.ProcessLine(std::string("2024-05-01 14:00:00 ") + id + " <= x@y P=local");
  }
  EXPECT_EQ(log.Messages().size(), 2u);
}

TEST_F(LineParserTest, ArrivalFlagWithNothingAfterItGivesAnEmptySender) {
  parser.ProcessLine("2024-05-01 13:00:00 id-1 <=");
  parser.ProcessLine("2024-05-01 13:00:00 id-2 <=   ");
  ASSERT_EQ(rules.seen.size(), 2u);
  EXPECT_EQ(rules.seen[0].Sender, "");
  EXPECT_EQ(rules.seen[1].Sender, "");
  // Only "<=" is an arrival.
  parser.ProcessLine("2024-05-01 13:00:00 id-3 <== a@b U=x");
  EXPECT_EQ(rules.seen.size(), 2u);
}

TEST_F(LineParserTest, CleanupDropsRecordsIdleLongerThanMaxAge) {
  parser.ProcessLine("2024-05-01 13:00:00 old-1 Completed");
  clock.Advance(nanoseconds(1));
  parser.ProcessLine("2024-05-01 13:00:00 edge-1 Completed");
  clock.Advance(minutes(10));
  parser.ProcessLine("2024-05-01 13:10:00 new-1 Completed");
  // Moving the wall clock ages nothing.
  clock.SetWall(clock.WallNow() + std::chrono::hours(5));
  clock.Advance(minutes(20));
  parser.CleanupStuckTransactions(minutes(30));
  // old-1 is 30 min + 1 ns old, edge-1 exactly 30 min: strict test.
  EXPECT_FALSE(parser.FindTransaction("old-1").has_value());
  EXPECT_TRUE(parser.FindTransaction("edge-1").has_value());
  EXPECT_TRUE(parser.FindTransaction("new-1").has_value());
  EXPECT_EQ(parser.TransactionCount(), 2u);

  // A later line of a removed message starts a fresh record.
  parser.ProcessLine("2024-05-01 14:00:00 old-1 => r@x");
  EXPECT_EQ(parser.FindTransaction("old-1")->Timestamp, "2024-05-01 14:00:00");
}

TEST_F(LineParserTest, RecordsAfterASweepStartEmpty) {
  // Records the sweep removed are kept for reuse: new messages must not see any of
  // their fields.
  const std::string big(2000, 'x');
  for (int i = 0; i < 50; ++i) {
    parser.ProcessLine("2024-05-01 13:00:00 cwd=/home/a/public_html 3 args: /usr/sbin/sendmail");
    parser.ProcessLine("2024-05-01 13:00:00 old-" + std::to_string(i) +
                       " <= a@b H=(h) [192.0.2.1]:25 P=esmtpa A=login:u U=x T=\"" + big +
                       "\" for r@x");
    parser.ProcessLine("2024-05-01 13:00:00 old-" + std::to_string(i) + " Completed");
  }
  parser.EndOfRead();
  clock.Advance(minutes(31));
  parser.CleanupStuckTransactions(minutes(30));
  EXPECT_EQ(parser.TransactionCount(), 0u);
  for (int i = 0; i < 60; ++i) {
    const std::string id = "new-" + std::to_string(i);
    parser.ProcessLine("2024-05-01 14:00:00 " + id + " => r@x");
    EXPECT_EQ(Fields(*parser.FindTransaction(id)),
              (std::vector<std::string>{id, "2024-05-01 14:00:00", "", "", "", "", "", "", "", "",
                                        "", ""}));
    EXPECT_EQ(parser.FindTransaction(id)->LastActive, clock.Now());
  }
  EXPECT_FALSE(parser.FindTransaction("old-0").has_value());
  EXPECT_EQ(parser.TransactionCount(), 60u);
}

}  // namespace
}  // namespace mw
