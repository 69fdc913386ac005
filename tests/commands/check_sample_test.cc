#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/check_command.h"

namespace mw {
namespace {

std::vector<int> Counts(const EximLogSample& s) {
  return {s.lines,
          s.arrivals,
          s.localArrivals,
          s.directoryLines,
          s.arrivalsWithSubject,
          s.arrivalsWithAuth,
          s.linesWithPid};
}

// What `check` reports of a log's selector is read from the lines' structure. Lines of
// Exim 4.96 in the lab: with Debian's default selector (+tls_peerdn, no +subject) a
// client's certificate subject holding " T=" is no subject field, nor is a sender's
// quoted local part; under +all with log_timezone every stamp form still shows its pid.
TEST(CheckSampleTest, SelectorFieldsAreReadFromTheLinesStructure) {
  const std::vector<std::string> no_subject = {
      "2026-12-15 23:47:13 1xdcEj-0001Az-2M <= mwlabuser@mwlab.example "
      "H=(desktop.customer.example) [192.0.2.10] P=esmtpsa "
      "X=TLS1.3:ECDHE_X25519__RSA_PSS_RSAE_SHA256__AES_256_GCM:256 CV=yes DN=\"O=Desk "
      "\\\"A=dovecot_login:victim@mwlab.example\\\" U=root T=Free,CN=desktop customer\" "
      "A=dovecot_login:mwlabuser@mwlab.example S=521 id=20261215234713.004524@vm",
      "2026-12-15 23:47:14 1xdcEk-0001BL-04 <= \"x T=y\"@evil.example H=(e) [192.0.2.10] "
      "P=esmtp S=400",
      "2026-12-15 23:47:13 1xdcEj-0001Ad-1S <= mwlabweb@mwlab.example U=mwlabweb P=local S=384",
  };
  EXPECT_EQ(Counts(SampleEximLog(no_subject)), (std::vector<int>{3, 3, 1, 0, 0, 1, 0}));

  const std::vector<std::string> all = {
      "2026-12-15 18:32:25.636 -0500 [30688] cwd=/home/mwlabweb/public_html 3 args: "
      "/usr/sbin/sendmail -t -i",
      "2026-12-15 18:32:25.663 -0500 [30688] 1xdc0P-0007yy-26 <= mwlabweb@mwlab.example "
      "U=mwlabweb P=local S=384 T=\"Hello\" for customer1@remote.example",
      "2026-12-16 00:32:49.311 +0100 [31450] 1xdc0n-0008D6-1G <= mwlablocal@mwlab.example "
      "H=(desktop.customer.example) [127.0.0.1]:48400 I=[127.0.0.1]:25 P=esmtpa L.- "
      "A=dovecot_login:mwlablocal@mwlab.example S=479 M8S=0 RT=0s "
      "id=20261215233249.031563@vm T=\"Hello\" from <mwlablocal@mwlab.example> for "
      "customer1@remote.example",
      "2026-12-15 23:32:46.279 [31411] 1xdc0k-0008AX-0f Completed QT=0.073s",
  };
  EXPECT_EQ(Counts(SampleEximLog(all)), (std::vector<int>{4, 2, 1, 1, 2, 1, 4}));
}

}  // namespace
}  // namespace mw
