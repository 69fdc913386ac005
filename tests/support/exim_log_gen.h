// Generates realistic Exim main-log lines (Exim 4.96 with a hosting log selector):
// local submissions with and without their working-directory lines, authenticated
// SMTP over IPv4 and IPv6, bounces, deliveries, deferrals, failures, Completed lines
// and lines of no message, a few heavy senders, some spam-like and Cron subjects,
// quoted subjects with escaped quotes, octal escapes and " for " inside.
// Header-only: used by the unit tests and the parser benchmark.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace mw::testing {

// Turns a seed into a stream of log lines. NextMessage draws a kind of message and hands over to a
// helper that appends its lines in log order. All helpers share one random generator and one
// clock, so adding or removing a single draw changes everything generated after it.
class EximLogGenerator {
 public:
  explicit EximLogGenerator(uint32_t seed) : rng_(seed) {}

  // Appends the lines of one message (and the lines that go with it) to `out`.
  void NextMessage(std::vector<std::string>& out) {
    // The clock moves only here, once per message, so all lines of one message carry the same
    // time, with any noise between them.
    Tick();
    const std::string id = MessageId();
    const int kind = Pick(100);
    const std::string subject = SubjectField();
    // The bounds are cumulative percentages: 40 script submissions, 35 authenticated, 10 local
    // ones without a cwd= line, 7 bounces and 8 noise.
    if (kind < 40) {
      LocalScript(id, subject, out);
    } else if (kind < 75) {
      Authenticated(id, subject, out);
    } else if (kind < 85) {
      // Local submission whose cwd= line is missing (or landed elsewhere).
      const std::string user = Account();
      out.push_back(Stamp() + id + " <= " + user + "@server.example.com U=" + user + " P=local S=" +
                    Num(300, 9000) + " id=" + MsgHeaderId() + subject + " for " + Recipient());
      Deliver(id, out);
    } else if (kind < 92) {
      Bounce(id, out);
    } else {
      Noise(out);
    }
  }

  // Gives exactly `count` lines. The longest message has six (cwd=, one noise line, arrival, three
  // for delivery), so the loop ends at most five over and the reserve suffices. The cut at the end
  // can leave the last message incomplete.
  std::vector<std::string> Lines(size_t count) {
    std::vector<std::string> out;
    out.reserve(count + 16);
    while (out.size() < count) NextMessage(out);
    out.resize(count);
    return out;
  }

 private:
  // Gives 0 to n - 1; n must be above zero. The plain remainder avoids the standard distributions,
  // whose results differ between library implementations.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  // Both ends are included: Num(1, 9) adds 0 to 8 to 1.
  std::string Num(int lo, int hi) { return std::to_string(lo + Pick(hi - lo + 1)); }

  void Tick() {
    // About one message in three moves the clock on by a second. The date in Stamp() is fixed, so
    // after 23:59:59 the times start again at 00:00:00 of the same day.
    if (Pick(3) == 0) ++second_;
    if (second_ == 60) second_ = 0, ++minute_;
    if (minute_ == 60) minute_ = 0, ++hour_;
    if (hour_ == 24) hour_ = 0;
  }
  std::string Stamp() {
    char buf[32];
    // Ends with a space, so callers append the id or text directly.
    std::snprintf(buf, sizeof buf, "2026-12-15 %02d:%02d:%02d ", hour_, minute_, second_);
    return buf;
  }

  std::string Base62(int n) {
    static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(kDigits[Pick(62)]);
    return s;
  }
  std::string MessageId() {
    // One id in ten has the longer form of 6, 11 and 4 characters; the others have 6, 6 and 2.
    if (Pick(10) == 0) return Base62(6) + "-" + Base62(11) + "-" + Base62(4);  // 4.97+
    return Base62(6) + "-" + Base62(6) + "-" + Base62(2);
  }
  std::string MsgHeaderId() { return Base62(16) + "@server.example.com"; }

  // A few heavy senders carry a third of the traffic.
  int AccountIndex() { return Pick(3) == 0 ? Pick(4) : 4 + Pick(400); }
  // Indexes 0 to 3 get about one draw in twelve each, and 4 to 403 about one in 600 each.
  std::string Account() { return "mwuser" + std::to_string(AccountIndex()); }
  std::string Recipient() {
    static const char* kDomains[] = {"example.org", "example.net", "mail.example.com",
                                     "customer.example"};
    return "rcpt" + std::to_string(Pick(5000)) + "@" + kDomains[Pick(4)];
  }
  // Of six draws, on average one is IPv6, one is loopback and four are IPv4. The port follows the
  // closing bracket, which keeps it apart from the colons of an IPv6 address.
  std::string ClientAddress() {
    switch (Pick(6)) {
      case 0:
        return "[2001:db8::" + std::to_string(Pick(4000)) + "]:" + Num(1024, 65535);
      case 1:
        return "[127.0.0.1]:" + Num(1024, 65535);
      default:
        return "[192.0.2." + Num(1, 254) + "]:" + Num(1024, 65535);
    }
  }

  std::string SubjectField() {
    // The doubled backslashes put a literal backslash into the line, so the octal escapes and the
    // \n stay escaped as text and no entry breaks the line. The last two entries are a subject
    // without quotes and no subject at all.
    static const char* kSubjects[] = {
        "T=\"Invoice 2026-1187\"",
        "T=\"Your order has shipped\"",
        "T=\"Re: meeting on Thursday\"",
        "T=\"Weekly newsletter for December\"",
        "T=\"He said \\\"hello\\\" and left\"",
        "T=\"Gr\\303\\274\\303\\237e aus M\\303\\274nchen\"",
        "T=\"Password reset for your account\"",
        "T=\"Claim your prize now\"",
        "T=\"FREE MONEY WAITING FOR YOU\"",
        "T=\"Bitcoin airdrop for wallet holders\"",
        "T=\"Cron <mwuser1@server> php /home/mwuser1/public_html/cron.php\"",
        "T=\"Folded subject\\n continues here\"",
        "T=\"\"",
        "T=Reminder",
        "",
    };
    // The number must match the count of entries above.
    return std::string(" ") + kSubjects[Pick(15)];
  }

  void LocalScript(const std::string& id, const std::string& subject,
                   std::vector<std::string>& out) {
    const std::string user = Account();
    // One directory in twenty contains a space, so a reader can't end the path at the first blank.
    const std::string dir =
        Pick(20) == 0 ? "/home/" + user + "/public_html/my shop" : "/home/" + user + "/public_html";
    // This line has no message id; only its place before the arrival line and the user in the path
    // connect the two.
    out.push_back(Stamp() + "cwd=" + dir + " 3 args: /usr/sbin/sendmail -t -i");
    // One noise line in four is itself a cwd= line, so the nearest cwd= line before an arrival is
    // not always the right one.
    if (Pick(8) == 0) Noise(out);  // a slow writer: other lines in between
    out.push_back(Stamp() + id + " <= " + user + "@server.example.com U=" + user + " P=local S=" +
                  Num(300, 9000) + " id=" + MsgHeaderId() + subject + " for " + Recipient());
    Deliver(id, out);
  }

  void Authenticated(const std::string& id, const std::string& subject,
                     std::vector<std::string>& out) {
    // Logins use the same uneven draw as accounts, so a few of them are heavy senders too.
    const int n = AccountIndex();
    const std::string login = "user" + std::to_string(n) + "@example.com";
    static const char* kAuth[] = {"dovecot_login:", "dovecot_plain:", "login:"};
    const char* auth = kAuth[Pick(3)];
    const std::string address = ClientAddress();
    out.push_back(Stamp() + "SMTP connection from (DESKTOP-7QK2L1) " + address +
                  " I=[203.0.113.5]:587 (TCP/IP connection count = " + Num(1, 9) + ")");
    // The login appears both as the sender and after A=, and the client address is the one in the
    // connection line above.
    std::string line =
        Stamp() + id + " <= " + login + " H=(DESKTOP-7QK2L1) " + address +
        " I=[203.0.113.5]:587 P=esmtpsa X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=no A=" + auth +
        login + " S=" + Num(500, 40000) + " id=" + MsgHeaderId() + subject + " for " + Recipient();
    // One message in three has a second recipient, added after a space at the end of the line.
    if (Pick(3) == 0) line += " " + Recipient();
    out.push_back(line);
    Deliver(id, out);
  }

  void Bounce(const std::string& id, std::vector<std::string>& out) {
    // A fresh id, not one taken from an earlier message of the stream.
    const std::string orig = MessageId();
    out.push_back(Stamp() + "cwd=/var/spool/exim 7 args: /usr/sbin/exim -t -oem -oi -f <> -E" +
                  orig);
    out.push_back(Stamp() + id + " <= <> R=" + orig + " U=mailnull P=local S=" + Num(1500, 4000) +
                  " T=\"Mail delivery failed: returning message to sender\" for " + Account() +
                  "@server.example.com");
    out.push_back(Stamp() + id + " => " + Account() + " <" + Account() +
                  "@server.example.com> R=virtual_user T=virtual_userdelivery");
    out.push_back(Stamp() + id + " Completed");
  }

  void Deliver(const std::string& id, std::vector<std::string>& out) {
    // Every delivery starts with a cwd= line of the spool directory, which belongs to no new
    // submission.
    out.push_back(Stamp() + "cwd=/var/spool/exim 3 args: /usr/sbin/exim -Mc " + id);
    // One message in ten is deferred, one fails and eight are delivered. A failed one still gets
    // its Completed line; a deferred one doesn't.
    switch (Pick(10)) {
      case 0:
        out.push_back(Stamp() + id + " == " + Recipient() +
                      " R=dnslookup T=remote_smtp defer (-44) H=mx.example.net [198.51.100.7]: "
                      "SMTP error from remote mail server after RCPT TO:<x@example.net>: 451 "
                      "4.7.1 Greylisted");
        return;  // stays on the queue
      case 1:
        out.push_back(Stamp() + id + " ** " + Recipient() +
                      " R=dnslookup T=remote_smtp H=mx.example.net [198.51.100.7] "
                      "X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=yes: SMTP error from remote mail "
                      "server after RCPT TO:<x@example.net>: 550 5.1.1 User unknown");
        break;
      default:
        out.push_back(Stamp() + id + " => " + Recipient() +
                      " R=dnslookup T=remote_smtp H=mx1.example.org [198.51.100.25] "
                      "X=TLS1.3:TLS_AES_256_GCM_SHA384:256 CV=yes C=\"250 2.0.0 Ok: queued as " +
                      Base62(10) + "\" QT=1s DT=0s");
        break;
    }
    out.push_back(Stamp() + id + " Completed");
  }

  // Appends exactly one line, of four equally likely sorts, none with a message id.
  void Noise(std::vector<std::string>& out) {
    switch (Pick(4)) {
      case 0:
        out.push_back(Stamp() + "SMTP connection from [198.51.100." + Num(1, 254) +
                      "]:" + Num(1024, 65535) + " lost D=0.012s");
        break;
      case 1:
        out.push_back(Stamp() + "dovecot_login authenticator failed for (User) [198.51.100." +
                      Num(1, 254) + "]:" + Num(1024, 65535) +
                      ": 535 Incorrect authentication data (set_id=info@example.com)");
        break;
      case 2:
        out.push_back(Stamp() + "H=(spammer.example) [198.51.100." + Num(1, 254) +
                      "]:" + Num(1024, 65535) +
                      " rejected RCPT <nobody@example.com>: relay not permitted");
        break;
      default:
        out.push_back(Stamp() + "cwd=/ 2 args: /usr/sbin/exim -bpc");
        break;
    }
  }

  std::mt19937 rng_;
  // The stream starts at 03:00:00, or a second later if the first Tick() moves the clock.
  int hour_ = 3, minute_ = 0, second_ = 0;
};

}  // namespace mw::testing
