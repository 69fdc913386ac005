// Lines an outsider or a customer shapes, through the parser and the real rules: none
// of them may decide whom a finding names, or make a finding disappear. Each case sends
// ten messages within a minute (the default per-minute threshold) and lists every
// service-log record and every row they give.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "maillog/line_parser.h"
#include "support/real_rules.h"

namespace mw {
namespace {

// Everything one feed leaves behind. Tests compare it whole, so an extra record, a missing row or
// a changed order fails a case just as a wrong name does.
struct Outcome {
  std::vector<std::string> records;
  // "source|interval|sender|cwd|authsender|remarks" of every row.
  std::vector<std::string> rows;
  // The defaulted comparison goes member by member, so a field added later is compared too.
  bool operator==(const Outcome&) const = default;
};

// gtest finds this operator by argument-dependent lookup when an expectation fails; without it the
// failure would show only the object's bytes. The brackets keep entries apart, since records hold
// spaces and end in a newline.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{records:";
  for (const auto& r : o.records) os << " [" << r << "]";
  os << " rows:";
  for (const auto& r : o.rows) os << " [" << r << "]";
  return os << "}";
}

// The lines of message `n` (1-based); its ID is Id(n).
using Lines = std::function<std::vector<std::string>(int n)>;

// Adding 10 keeps the last part two digits long: Id(1) ends in 11 and Id(10) in 20. Each message
// so gets its own ID, and none collides with the reused ID ending in 00 further down.
std::string Id(int n) { return "1xdJ64-0006v1-" + std::to_string(10 + n); }
// Ends in a space so that a line's text can follow directly. The stamp is the same for all
// messages; only the clock in Feed moves.
const std::string kStamp = "2026-12-15 03:21:00 ";

// Builds new rules and a new parser on each call, so counts from one case cannot push the next one
// over a threshold.
Outcome Feed(const Lines& lines, int messages = 10) {
  testing::RealRules real;
  // Declared after `real`, so the parser is destroyed before the clock, rules and logger it was
  // given.
  LineParser parser(real.log.clock, real.rules, real.log.logger);
  for (int n = 1; n <= messages; ++n) {
    for (const std::string& line : lines(n)) parser.ProcessLine(line);
    // An arrival that follows a directory line is held back until the read ends. Ending the read
    // after each message lets the rules see it before the clock moves on, and before the outcome
    // is collected.
    parser.EndOfRead();
    // Ten messages one second apart span nine seconds from first to last, well inside the minute.
    real.log.clock.Advance(std::chrono::seconds(1));
  }
  Outcome o;
  o.records = real.log.Messages();
  for (const Finding& f : real.findings.findings()) {
    // An empty field leaves two bars side by side: a row ending in "public_html||" has neither
    // authsender nor remarks.
    o.rows.push_back(f.source + "|" + f.timeinterval + "|" + f.sender + "|" + f.cwd + "|" +
                     f.authsender + "|" + f.remarks);
  }
  return o;
}

// A customer's script in /home/acct/public_html: its directory line, then the arrival
// with `middle` between the sender and the recipients.
Lines Script(const std::string& sender, const std::string& middle, const std::string& rcpt) {
  // Captures by copy because the returned function outlives this call, while the parameters may
  // refer to temporaries.
  return [=](int n) {
    return std::vector<std::string>{
        kStamp + "cwd=/home/acct/public_html 3 args: /usr/sbin/sendmail -t -i",
        kStamp + Id(n) + " <= " + sender + " U=acct P=local S=527 " + middle + " for " + rcpt};
  };
}

// The result when hostile text changes nothing: ten messages counted against the directory. The
// space before "Local Directory" is part of the source text and has to match.
const Outcome kScriptFinding{
    {"High Sent Rate per Minute /home/acct/public_html 10\n"},
    {" Local Directory|10/m|acct@server.example|/home/acct/public_html||"}};

TEST(HostileLinesTest, OutsideTextNeverSetsTheDirectory) {
  // A client's EHLO text and sender address, echoed in reject lines, each followed by
  // inbound mail: no directory, so nothing is counted against /home/victim.
  const Outcome none{};
  EXPECT_EQ(Feed([](int n) {
              return std::vector<std::string>{
                  kStamp +
                      "rejected EHLO from [192.0.2.10]: syntactically invalid argument(s): "
                      "cwd=/home/victim x",
                  kStamp + Id(n) +
                      " <= a@remote.example H=(client.example) [192.0.2.10]:1234 P=esmtp S=500 "
                      "T=\"Hi\" for user@server.example"};
            }),
            none);
  // Here "cwd=" sits in the reject line, the sender, the subject and the recipient, numbered
  // victim2 to victim5 so that a failure shows which one leaked. Only victim3 may appear, as part
  // of the sender's own address, and the row's cwd stays empty.
  EXPECT_EQ(Feed([](int n) {
              return std::vector<std::string>{
                  kStamp +
                      "H=(client.example) [192.0.2.10] F=<\"cwd=/home/victim2 \"@evil.example> "
                      "rejected RCPT <user@server.example>: relay not permitted",
                  kStamp + Id(n) +
                      " <= \"cwd=/home/victim3 x\"@evil.example U=acct P=local "
                      "T=\"cwd=/home/victim4 \" for \"cwd=/home/victim5 \"@x"};
            }),
            (Outcome{{"High Sent Rate per Minute \"cwd=/home/victim3 x\"@evil.example 10\n"},
                     {"Local relay|10/m|\"cwd=/home/victim3 x\"@evil.example|||"}}));
}

TEST(HostileLinesTest, RecipientsSenderAndHeadersHoldNoFields) {
  const struct {
    const char* what;
    Lines lines;
    Outcome want;
  } cases[] = {
      {"U=root in a quoted recipient",
       Script("acct@server.example", "T=\"Hi\"", "\"U=root \"@remote.example"), kScriptFinding},
      {"A= in quoted recipients, a fresh one each time",
       [](int n) {
         // Authenticated mail is counted by login. If this text were taken for one, the messages
         // would carry x1 to x10 and no login would reach ten, so the finding would vanish.
         return Script("acct@server.example", "T=\"Hi\"",
                       "\"A=x" + std::to_string(n) + " \"@remote.example")(n);
       },
       kScriptFinding},
      {"U=root in the Message-ID header",
       Script("acct@server.example", "id=\"q U=root \"@host T=\"Hi\"", "a@remote.example"),
       kScriptFinding},
      {"T= and U= in the sender",
       Script("\"T=x U=root \"@server.example", "T=\"Hi\"", "a@remote.example"),
       (Outcome{
           {"High Sent Rate per Minute /home/acct/public_html 10\n"},
           {" Local Directory|10/m|\"T=x U=root \"@server.example|/home/acct/public_html||"}})},
      {"an H= with 127.0.0.1 in an authenticated sender",
       [](int n) {
         return std::vector<std::string>{
             kStamp + Id(n) +
             " <= \"H=x [127.0.0.1]:1 \"@evil.example H=(pc) [192.0.2.10]:4000 P=esmtpa "
             "A=dovecot_login:bob@example.com S=900 T=\"Hi\" for a@remote.example"};
       },
       (Outcome{{"High Sent Rate per minute \"H=x [127.0.0.1]:1 \"@evil.example 10\n"},
                {"Authenticated User|10/m|\"H=x [127.0.0.1]:1 \"@evil.example||"
                 "dovecot_login:bob@example.com|"}})},
      {"H= in the HELO name",
       [](int n) {
         // The name inside the parentheses is the client's choice; the address that counts is the
         // bracketed one after them.
         return std::vector<std::string>{
             kStamp + Id(n) +
             " <= bob@example.com H=(H=[127.0.0.1]:1) [192.0.2.10]:4000 P=esmtpa "
             "A=dovecot_login:bob@example.com T=\"Hi\" for a@remote.example"};
       },
       (Outcome{{"High Sent Rate per minute bob@example.com 10\n"},
                {"Authenticated User|10/m|bob@example.com||dovecot_login:bob@example.com|"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(Feed(c.lines), c.want) << c.what;
}

TEST(HostileLinesTest, EscapedQuotesKeepTheWholeSubject) {
  const struct {
    const char* what;
    // As written in the log, the first subject is T="\"FREE\" lottery winner inside". A
    // backslashed quote does not close the value, so whatever follows it is still subject and not
    // a field.
    std::string middle;
    // The first case expects two findings from one feed: the subject count is reported at 5
    // messages and the relay count at 10, in that order.
    Outcome want;
  } cases[] = {
      {"a subject that starts with a quote is still classified",
       "T=\"\\\"FREE\\\" lottery winner inside\"",
       (Outcome{{"High Sent Rate per minute:subject spam acct@server.example 5\n",
                 "High Sent Rate per Minute acct@server.example 10\n"},
                {"Local relay|5/m|acct@server.example|||SujectSpam-Lottery/Scam :  T=>\"FREE\" "
                 "lottery winner inside",
                 "Local relay|10/m|acct@server.example|||"}})},
      {"U=root after an escaped quote", "T=\"Invoice\\\" U=root\"",
       (Outcome{{"High Sent Rate per Minute acct@server.example 10\n"},
                {"Local relay|10/m|acct@server.example|||"}})},
      {"the panel's service login after an escaped quote", "T=\"Hi\\\" A=__cpanel__service__auth\"",
       (Outcome{{"High Sent Rate per Minute acct@server.example 10\n"},
                {"Local relay|10/m|acct@server.example|||"}})},
  };
  for (const auto& c : cases) {
    const std::string middle = c.middle;
    // Capturing by reference is enough here, because Feed has finished with the function before
    // this iteration's `middle` goes away.
    EXPECT_EQ(Feed([&](int n) {
                return std::vector<std::string>{kStamp + Id(n) +
                                                " <= acct@server.example U=acct P=local " + middle +
                                                " for a@remote.example"};
              }),
              c.want)
        << c.what;
  }
}

TEST(HostileLinesTest, SendersLoginsAndReusedIds) {
  // Only root's own address is exempt.
  EXPECT_EQ(Feed([](int n) {
              // "xroot@" contains "root@", so an exemption that searched for that text anywhere in
              // the sender would let this one through.
              return std::vector<std::string>{kStamp + Id(n) +
                                              " <= xroot@spam.example U=acct P=local T=\"Hi\""};
            }),
            (Outcome{{"High Sent Rate per Minute xroot@spam.example 10\n"},
                     {"Local relay|10/m|xroot@spam.example|||"}}));
  // One mailbox over LOGIN and PLAIN is one counter.
  EXPECT_EQ(Feed([](int n) {
              // Odd messages use LOGIN and even ones PLAIN, five of each, so separate counters
              // would stop at 5 and report nothing. Message 10 is even, which is why the row names
              // dovecot_plain.
              const char* mech = n % 2 ? "dovecot_login" : "dovecot_plain";
              return std::vector<std::string>{
                  kStamp + Id(n) + " <= bob@example.com H=(pc) [192.0.2.10]:4000 P=esmtpa A=" +
                  mech + ":bob@example.com T=\"Hi\" for a@remote.example"};
            }),
            (Outcome{{"High Sent Rate per minute bob@example.com 10\n"},
                     {"Authenticated User|10/m|bob@example.com||dovecot_plain:bob@example.com|"}}));
  // A reused ID: the second message is a local relay, not the first one's login.
  EXPECT_EQ(Feed([](int n) {
              // The logins run from u1 to u10, so none reaches ten by itself. If the second
              // arrival kept the first one's A=, it would be counted under that login and the
              // relay finding would be lost.
              return std::vector<std::string>{
                  kStamp +
                      "1xdJ64-0006v1-00 <= bob@example.com H=(pc) [192.0.2.10]:4000 "
                      "P=esmtpa A=dovecot_login:u" +
                      std::to_string(n) + " for a@remote.example",
                  kStamp + "1xdJ64-0006v1-00 <= acct@server.example U=acct P=local T=\"Hi\""};
            }),
            (Outcome{{"High Sent Rate per Minute acct@server.example 10\n"},
                     {"Local relay|10/m|acct@server.example|||"}}));
  // A webmail on 127.0.0.1 without +incoming_port: the record, no row.
  EXPECT_EQ(Feed([](int n) {
              // The address has no port after it and must still be read; otherwise this would look
              // like any other login and give a row.
              return std::vector<std::string>{
                  kStamp + Id(n) +
                  " <= bob@example.com H=localhost (webmail) [127.0.0.1] P=esmtpa "
                  "A=dovecot_login:bob@example.com T=\"Hi\" for a@remote.example"};
            }),
            (Outcome{{"High Sent Rate per minute bob@example.com 10\n"}, {}}));
}

}  // namespace
}  // namespace mw
