// A finding: one row of the event table, its columns named. Each detector builds its
// own with designated initializers, so no two text columns can be swapped unnoticed:
//
//   Finding{.kind = FindingKind::kLocalScript, .time = ..., .source = ..., ...}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw {

// Which detector made the finding; stored in the row's kind column. kOther is a row
// that no detector of this service wrote (another program's), read back from the table.
enum class FindingKind {
  kLocalScript,
  kLocalRelay,
  kAuthenticated,
  kDirectSmtp,
  kForgedLogLines,
  kAccount,  // an account's own counter reached a threshold
  kOther
};

// Source labels of the log rules' findings, one per sender class. A direct-SMTP finding's
// source is the account's UID instead.
inline constexpr std::string_view kSourceAuthenticated = "Authenticated User";
inline constexpr std::string_view kSourceLocalDirectory = " Local Directory";
inline constexpr std::string_view kSourceLocalRelay = "Local relay";
// A directory line whose directory name holds line feeds: its account wrote log lines of
// its own choosing into the Exim log.
inline constexpr std::string_view kSourceForgedLogLines = "Forged Log Lines";
// The source of an account counter's finding.
inline constexpr std::string_view kSourceAccount = "Account";
// The remarks of a direct-SMTP finding.
inline constexpr std::string_view kRemarksDirectSmtp = "Direct SMTP abuse";
// The remarks of a local script's finding whose submitter (U=) is a shared web user
// (nobody, www-data, ...): the account is the directory's owner, the submitter column
// names the web user, and a hold confirms the messages against the web user.
inline constexpr std::string_view kRemarksSharedWebUser = "submitted by a shared web user";
// The remarks of a local script's finding counted from Exim's bounces of submissions that
// never arrived ("no recipients found in headers"): the log names where the submission
// stood but not who made it, so the finding names no account and no action is taken.
inline constexpr std::string_view kRemarksSubmitterUnknown =
    "bounces of submissions that never arrived: the submitter is not in the log";

// "local_script", "local_relay", "authenticated", "direct_smtp", "forged_log_lines", "account",
// "other":
// the names of the classes in the configuration's "actions", in the findings' JSON and
// in the kind column.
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
    case FindingKind::kAccount:
      return "account";
    case FindingKind::kOther:
      break;
  }
  return "other";
}

// The kind a name of FindingKindName stands for; kOther for any other text.
inline FindingKind FindingKindNamed(std::string_view name) {
  for (FindingKind kind :
       {FindingKind::kLocalScript, FindingKind::kLocalRelay, FindingKind::kAuthenticated,
        FindingKind::kDirectSmtp, FindingKind::kForgedLogLines, FindingKind::kAccount}) {
    if (FindingKindName(kind) == name) return kind;
  }
  return FindingKind::kOther;
}

// The nine text members are in the column order of the insert; kind, account, uid and
// submitter are the typed columns stored after them. Every member has an initializer, so a
// finding may name only the columns it fills; the others are empty text.
struct Finding {
  FindingKind kind = FindingKind::kLocalScript;  // the kind column
  std::string time{};                            // "YYYY-MM-DD HH:MM:SS", local time
  std::string reference_id{};                    // Exim message ID; empty for direct SMTP
  std::string source{};                          // the sender class label, or the account's UID
  std::string sender{};                          // envelope sender, or the account name
  std::string cwd{};                             // working directory of a local script
  std::string authsender{};                      // A= login, or "SourceIP:<address>:<port>"
  std::string timeinterval{};                    // the threshold that fired ("10/m", "50/h", ...)
  std::string remarks{};                         // spam label and subject, or "Direct SMTP abuse"
  std::string transaction_log{};                 // the whole arrival line
  // The account column: the hosting account the finding is about: the owner of a local
  // script's directory, the Exim user (U=) of a local relay, the owner of an
  // authenticated login's domain in the domain owner map (a login without '@' that the
  // map names as an account is that account), the account of an account finding, the
  // owner of a direct connection or of a forged directory line. Empty when unknown
  // (stored as NULL).
  std::string account{};
  // The uid column: that account's UID where the detector learned it (direct SMTP,
  // forged log lines, the owner of a local script's directory); none otherwise.
  std::optional<int64_t> uid{};
  // The submitter column: the Exim user (U=) that submitted a local script's messages,
  // which with the directory is what the script counted under (the account may be the
  // directory's owner, lending it to a shared web user). Empty otherwise (stored as NULL).
  std::string submitter{};
  // Not a column of emailreports: the Exim message IDs that the sender's counter had
  // counted in the window that fired, oldest first, the finding's own last (at most
  // CountedMessages::kMaxKept). Stored beside the row in finding_messages; what a hold
  // may freeze. Empty for direct SMTP.
  std::vector<std::string> messages{};

  bool operator==(const Finding&) const = default;
};

}  // namespace mw
