// A finding: one row of the event table, its columns named. Each detector builds its
// own with designated initializers, so no two text columns can be swapped unnoticed:
//
//   Finding{.kind = FindingKind::kLocalScript, .time = ..., .source = ..., ...}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mw {

// Which detector made the finding. Not a column: the source column tells the kind to
// a reader of the table, this tells it to code without parsing the label.
enum class FindingKind { kLocalScript, kLocalRelay, kAuthenticated, kDirectSmtp, kForgedLogLines };

// Source labels of the log rules' findings, one per sender class. A direct-SMTP finding's
// source is the account's UID instead.
inline constexpr std::string_view kSourceAuthenticated = "Authenticated User";
inline constexpr std::string_view kSourceLocalDirectory = " Local Directory";
inline constexpr std::string_view kSourceLocalRelay = "Local relay";
// A directory line whose directory name holds line feeds: its account wrote log lines of
// its own choosing into the Exim log.
inline constexpr std::string_view kSourceForgedLogLines = "Forged Log Lines";

// The kind of a stored row, told by its source column.
inline FindingKind KindOfSource(std::string_view source) {
  if (source == kSourceLocalDirectory) return FindingKind::kLocalScript;
  if (source == kSourceLocalRelay) return FindingKind::kLocalRelay;
  if (source == kSourceAuthenticated) return FindingKind::kAuthenticated;
  if (source == kSourceForgedLogLines) return FindingKind::kForgedLogLines;
  return FindingKind::kDirectSmtp;
}

// "local_script", "local_relay", "authenticated", "direct_smtp", "forged_log_lines": the names of
// the classes in the configuration's "actions" and in the findings' JSON.
inline std::string_view FindingKindName(FindingKind kind) {
  switch (kind) {
    case FindingKind::kLocalScript:
      return "local_script";
    case FindingKind::kLocalRelay:
      return "local_relay";
    case FindingKind::kAuthenticated:
      return "authenticated";
    case FindingKind::kDirectSmtp:
      return "direct_smtp";
    case FindingKind::kForgedLogLines:
      return "forged_log_lines";
  }
  return "direct_smtp";
}

// Members in the column order of the insert. Every member has an initializer, so a
// finding may name only the columns it fills; the others are empty text.
struct Finding {
  FindingKind kind = FindingKind::kLocalScript;
  std::string time{};             // "YYYY-MM-DD HH:MM:SS", local time
  std::string reference_id{};     // Exim message ID; empty for direct SMTP
  std::string source{};           // the sender class label, or the account's UID
  std::string sender{};           // envelope sender, or the account name
  std::string cwd{};              // working directory of a local script
  std::string authsender{};       // A= login, or "SourceIP:<address>:<port>"
  std::string timeinterval{};     // the threshold that fired ("10/m", "50/h", ...)
  std::string remarks{};          // spam label and subject, or "Direct SMTP abuse"
  std::string transaction_log{};  // the whole arrival line
  // Not a column of emailreports: the Exim message IDs that the sender's counter had
  // counted in the window that fired, oldest first, the finding's own last (at most
  // CountedMessages::kMaxKept). Stored beside the row in finding_messages; what a hold
  // may freeze. Empty for direct SMTP.
  std::vector<std::string> messages{};

  bool operator==(const Finding&) const = default;
};

}  // namespace mw
