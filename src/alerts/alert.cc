/*
 * Turns an alert, a group of stored findings, into the JSON document and the mail text that report
 * it. AlertMail builds on AlertJson: it puts a short introduction before the same document,
 * indents it for reading and encodes the whole body as quoted-printable. SenderKey stands apart
 * and names a row's sender within its class. The functions share no state, but both alert builders
 * read the first finding, so an alert must hold at least one.
 */
#include "alerts/alert.h"

#include <fmt/format.h>

#include <set>

#include "report/finding_json.h"

namespace mw {
namespace {

// Quoted-printable (RFC 2045): printable ASCII as it is, "=" and every other byte as
// "=XX", line feeds kept (local sendmail input ends lines with LF), soft line breaks keep lines
// within 76 characters.
std::string QuotedPrintable(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t line = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\n";
      line = 0;
      continue;
    }
    // A space that ends a line or the text becomes "=20", since mail transport may strip trailing
    // blanks.
    const bool trailing_space = c == ' ' && (i + 1 == text.size() || text[i + 1] == '\n');
    const bool plain = c >= 33 && c <= 126 && c != '=';
    const size_t width = (plain || (c == ' ' && !trailing_space)) ? 1 : 3;
    if (line + width > 75) {
      out += "=\n";
      line = 0;
    }
    if (width == 1) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('=');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    line += width;
  }
  return out;
}

}  // namespace

// The class is part of the key, so one sender found under two classes has two keys.
std::string SenderKey(const StoredFinding& row) {
  std::string key(FindingKindName(row.finding.kind));
  key.push_back(' ');
  key.append(row.finding.sender);
  return key;
}

// "count" is the number of findings, "senders" the number of distinct ones: three findings from
// two senders give 3 and 2. The class comes from the first finding alone.
std::string AlertJson(const Alert& alert, const std::string& host) {
  const Finding& first = alert.findings.front().finding;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["host"] = host;
  doc["kind"] = std::string(FindingKindName(first.kind));
  std::set<std::string> senders;
  for (const StoredFinding& f : alert.findings) senders.insert(f.finding.sender);
  doc["sender"] = alert.severalSenders ? std::string() : first.sender;
  if (alert.severalSenders) doc["senders"] = senders.size();
  doc["count"] = alert.findings.size();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const StoredFinding& f : alert.findings) list.push_back(FindingJson(f, host));
  doc["findings"] = std::move(list);
  return JsonText(doc);
}

std::string AlertMail(const Alert& alert, const std::string& host,
                      const std::vector<std::string>& to) {
  std::string recipients;
  for (const std::string& a : to) recipients += (recipients.empty() ? "" : ", ") + a;
  const size_t n = alert.findings.size();
  const std::string_view kind = FindingKindName(alert.findings.front().finding.kind);
  // The host name is the machine's own, not a sender's; it is kept to the characters a
  // host name has all the same.
  std::string safe_host;
  // Dropping line feeds matters here, as the name goes into the Subject header, where one would
  // start a new header line.
  for (char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-')
      safe_host.push_back(c);
  }
  std::string body =
      alert.severalSenders
          ? fmt::format(
                "mailwarden on {} stored {} finding{} ({}) of several senders: more new senders "
                "of this class than {} within the quiet period.\n"
                "Each sender and every stored column are in the JSON document below.\n\n",
                safe_host, n, n == 1 ? "" : "s", kind, kMaxSenderAlertsPerClass)
          : fmt::format(
                "mailwarden on {} stored {} finding{} ({}) of one sender.\n"
                "The sender and every stored column are in the JSON document below.\n\n",
                safe_host, n, n == 1 ? "" : "s", kind);
  const std::string json = AlertJson(alert, host);
  // Parsing as ordered_json keeps the member order. Invalid UTF-8 is replaced instead of making
  // dump throw.
  body += nlohmann::ordered_json::parse(json).dump(
      2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  body += "\n";
  return fmt::format(
      "To: {}\n"
      "Subject: mailwarden alert on {}: {} finding{} ({})\n"
      "Auto-Submitted: auto-generated\n"
      "MIME-Version: 1.0\n"
      "Content-Type: text/plain; charset=utf-8\n"
      "Content-Transfer-Encoding: quoted-printable\n"
      "\n"
      "{}",
      recipients, safe_host, n, n == 1 ? "" : "s", kind, QuotedPrintable(body));
}

}  // namespace mw
