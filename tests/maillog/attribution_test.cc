// Whose mail a line is: customers who choose where their scripts stand, how they call
// sendmail and whom Exim returns their mail to, through the parser and the real rules,
// with directory owners looked up as the service looks them up. With the default
// thresholds (10 a minute) each case lists the findings it makes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "maillog/line_parser.h"
#include "support/real_rules.h"

namespace mw {
namespace {

class Owners final : public DirectoryOwners {
 public:
  std::optional<DirectoryOwner> OwnerOf(std::string_view path) override {
    auto it = owners.find(std::string(path));
    if (it == owners.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, DirectoryOwner> owners = {
      {"/home/custa/public_html", {.uid = 1001, .account = "custa"}},
      {"/home/custb/public_html", {.uid = 1002, .account = "custb"}},
      {"/usr/bin", {.uid = 0, .account = "root"}},
  };
};

const std::string kStamp = "2026-12-15 03:21:00 ";
const std::string kSiteA = "/home/custa/public_html";

std::string Id(int n) { return "1xdJ64-0006v1-" + std::to_string(10 + n); }

// "account|submitter|uid|cwd|sender|interval|remarks" of a finding.
std::string Row(const Finding& f) {
  return f.account + "|" + f.submitter + "|" + (f.uid ? std::to_string(*f.uid) : "-") + "|" +
         f.cwd + "|" + f.sender + "|" + f.timeinterval + "|" + f.remarks;
}

class AttributionTest : public ::testing::Test {
 protected:
  // `pid`: the process number the lines carry ("" without +pid).
  static std::string Line(const std::string& pid, const std::string& text) {
    return kStamp + (pid.empty() ? "" : "[" + pid + "] ") + text;
  }
  void Feed(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) parser.ProcessLine(line);
    parser.EndOfRead();
  }
  // One `sendmail -t` by `user` standing in `dir`.
  void Sendmail(const std::string& pid, const std::string& dir, const std::string& user, int n) {
    Feed({Line(pid, "cwd=" + dir + " 3 args: /usr/sbin/sendmail -t -i"),
          Line(pid, Id(n) + " <= " + user + "@server.example U=" + user +
                        " P=local S=500 T=\"Hi\" for x@remote.example")});
    real.log.clock.Advance(std::chrono::seconds(1));
  }
  // The findings since the last Forget.
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    const std::vector<Finding> all = real.findings.findings();
    for (size_t i = seen_; i < all.size(); ++i) out.push_back(Row(all[i]));
    return out;
  }
  // A new round: windows emptied, earlier findings set aside.
  void Forget() {
    real.log.clock.Advance(std::chrono::hours(2));
    real.rules.CleanupSenderStore();
    seen_ = real.findings.size();
  }
  size_t seen_ = 0;

  testing::RealRules real;
  Owners owners;
  LineParser parser{real.log.clock, real.rules, real.log.logger, 1000,
                    ParserParts{.owners = &owners}};
};

// Customer B's nine messages from customer A's web root and A's one there count apart:
// no finding; B's tenth is B's finding, under A's directory, naming B, with no UID (the
// UID is the directory owner's, and A did not send).
TEST_F(AttributionTest, TwoCustomersInOneDirectoryCountApart) {
  for (const std::string pid : {"", "4711"}) {
    SCOPED_TRACE(pid);
    for (int n = 1; n <= 9; ++n) Sendmail(pid, kSiteA, "custb", n);
    Sendmail(pid, kSiteA, "custa", 10);
    EXPECT_TRUE(Rows().empty());
    Sendmail(pid, kSiteA, "custb", 11);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"custb|custb|-|" + kSiteA +
                                                "|custb@server.example|10/m|"}));
    Forget();
  }
}

// A customer from /usr/bin counts for itself; Exim's own account there counts nowhere.
TEST_F(AttributionTest, SystemDirectoryCountsForTheCustomer) {
  for (int n = 1; n <= 12; ++n) Sendmail("", "/usr/bin", "Debian-exim", n);
  EXPECT_TRUE(Rows().empty());
  for (int n = 13; n <= 22; ++n) Sendmail("", "/usr/bin", "custb", n);
  EXPECT_EQ(Rows(),
            (std::vector<std::string>{"custb|custb|-|/usr/bin|custb@server.example|10/m|"}));
}

// One `sendmail -bs` session: one directory line, then twelve arrivals P=local-esmtp.
// Every one counts under the session's directory, with +pid by its number, without it
// for the account of its first arrival; another account's -bs arrivals meanwhile never
// take it and count as its own relay.
TEST_F(AttributionTest, EveryMessageOfABsSessionCountsUnderItsDirectory) {
  for (const std::string pid : {"", "4711"}) {
    SCOPED_TRACE(pid);
    Feed({Line(pid, "cwd=" + kSiteA + " 2 args: /usr/sbin/sendmail -bs")});
    for (int n = 1; n <= 12; ++n) {
      Feed({Line(pid, Id(n) + " <= custa@server.example U=custa P=local-esmtp S=500 for " +
                          "x@remote.example")});
      Feed({Line(pid.empty() ? "" : "4712",
                 Id(100 + n) + " <= custb@server.example U=custb P=local-esmtp S=500 for " +
                     "x@remote.example")});
      real.log.clock.Advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(Rows(), (std::vector<std::string>{
                          "custa|custa|1001|" + kSiteA + "|custa@server.example|10/m|",
                          "custb||-||custb@server.example|10/m|"}));
    Forget();
  }
}

// A session's directory goes once no arrival took it for a minute: a later arrival of
// the same account is a relay.
TEST_F(AttributionTest, AnIdleSessionLetsItsDirectoryGo) {
  Feed({Line("", "cwd=" + kSiteA + " 2 args: /usr/sbin/sendmail -bs"),
        Line("", Id(1) + " <= custa@server.example U=custa P=local-esmtp S=1 for x@r.example")});
  real.log.clock.Advance(std::chrono::seconds(61));
  for (int n = 2; n <= 11; ++n) {
    Feed({Line("", Id(n) + " <= custa@server.example U=custa P=local-esmtp S=1 for x@r.example")});
  }
  EXPECT_EQ(Rows(), (std::vector<std::string>{"custa||-||custa@server.example|10/m|"}));
}

// Exim's bounce (sender <>, U=Debian-exim, P=local, R=the returned message) counts where
// that message counted: a script's nine messages and one bounce make the finding. A
// customer's own <> arrival naming the same R= counts nowhere.
TEST_F(AttributionTest, ABounceCountsWhereTheReturnedMessageCounted) {
  for (int n = 1; n <= 9; ++n) Sendmail("", kSiteA, "custa", n);
  Feed({Line("", Id(50) + " <= <> R=" + Id(1) + " U=custb P=local S=900 for a@remote.example"),
        Line("", Id(51) + " <= <> R=" + Id(2) + " U=Debian-exim P=esmtp S=900 for a@r.example")});
  EXPECT_TRUE(Rows().empty());
  Feed({Line("", Id(52) + " <= <> R=" + Id(3) +
                     " U=Debian-exim P=local S=900 T=\"Mail delivery failed\" for a@r.example")});
  ASSERT_EQ(Rows(), (std::vector<std::string>{"custa|custa|1001|" + kSiteA +
                                              "|custa@server.example|10/m|"}));
  EXPECT_EQ(real.findings.findings()[0].reference_id, Id(52));
  EXPECT_EQ(real.findings.findings()[0].messages.back(), Id(52));
}

// `sendmail -t -f anyone@remote.example` with no recipient in the headers: no arrival,
// "no recipients found", Exim's -E process, and the bounce of the whole message to that
// address. Ten of them are a finding on the submission's directory, with +pid by the
// process number and without it by the pairing rules; the log does not say who submitted
// them, so the finding names no account, not even the directory's owner.
TEST_F(AttributionTest, BackscatterOfMessagesThatNeverArrivedCounts) {
  for (const std::string pid : {"", "4711"}) {
    SCOPED_TRACE(pid);
    for (int n = 1; n <= 10; ++n) {
      const std::string lost = Id(n);
      Feed({Line(pid, "cwd=" + kSiteA + " 5 args: /usr/sbin/sendmail -t -i -f t@remote.example"),
            Line(pid, lost + " " + lost + " no recipients found in headers"),
            Line(pid.empty() ? "" : "4800",
                 "cwd=/var/spool/exim4 7 args: /usr/sbin/exim4 -t -oem -oi -f <> -E" + lost),
            Line(pid.empty() ? "" : "4800",
                 Id(100 + n) + " <= <> R=" + lost +
                     " U=Debian-exim P=local S=815 T=\"Mail failure - no recipient addresses\" "
                     "for t@remote.example")});
      real.log.clock.Advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(Rows(), (std::vector<std::string>{"||-|" + kSiteA + "|<>|10/m|" +
                                                std::string(kRemarksSubmitterUnknown)}));
    Forget();
  }
}

// A shared web user's script in a customer's directory names the customer, is marked,
// and keeps the web user as its submitter (what a hold confirms).
TEST_F(AttributionTest, ASharedWebUserIsMarkedAndKeptAsTheSubmitter) {
  for (int n = 1; n <= 10; ++n) Sendmail("4711", kSiteA, "nobody", n);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"custa|nobody|1001|" + kSiteA +
                                              "|nobody@server.example|10/m|" +
                                              std::string(kRemarksSharedWebUser)}));
}

}  // namespace
}  // namespace mw
