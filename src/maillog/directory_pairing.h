// Pairing a working directory with the local submission it belongs to.
//
// Exim logs the working directory of every one of its processes on a line of its own
// ("cwd=DIR N args: ARGV", with +arguments), and the arrival of a message that a local
// process submitted later, on another line. Between the two, other processes write:
// background deliveries, queue runners, admin commands, other customers' scripts. So a
// directory is never simply "the one before the arrival":
//  - with Exim's +pid selector both lines carry the submitting process's number, and the
//    directory is paired by it exactly;
//  - without it, a directory waits among others (bounded per owner and overall, for a
//    short time) and is paired with the oldest one that the arrival fits: a local
//    protocol of the kind its argument list asks for (-bs/-bS: an SMTP-like "local-..."
//    protocol; otherwise plain "local"), and the arrival's U= account owning the
//    directory. An arrival whose account owns no waiting directory (a shared PHP user
//    such as "nobody" submitting from customers' directories) gets one only when exactly
//    one fits otherwise; when several could be its, it gets none and is judged as a local
//    relay.
// A -bs/-bS session logs one directory line and then one arrival per message. Its
// directory stays for every arrival of the session: with +pid while arrivals of its
// process number come; without +pid it is bound to the account (U=) of its first
// arrival and serves that account's later SMTP-like local arrivals, never another
// account's. Either way it goes once no arrival took it for the longest wait.
// Directory lines of Exim's own processes and admin commands (-Mc, -q..., -bp..., -M...,
// -bd, -E... bounces) never submit and wait for nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "common/string_hash.h"
#include "maillog/line_scan.h"
#include "platform/clock.h"
#include "platform/directory_owners.h"

namespace mw {

// A directory line as Exim writes it:
//   STAMP [PID] cwd=DIR N args: ARGV      ([PID] with +pid only)
struct DirectoryLine {
  std::string_view pid;    // empty without +pid
  std::string_view dir;    // after "cwd=" up to the first space: the directory recorded
  std::string_view name;   // after "cwd=" up to the first " N args: " (the rest without one)
  std::string_view value;  // after "cwd=" to the end of the line
  bool hasArgs = false;    // the " N args: " tail that +arguments gives is there
  std::string_view argv;   // after that tail
};
// Whether `line` has the shape of a directory line; fills `d` when it has.
bool ParseDirectoryLine(std::string_view line, DirectoryLine* d);
// The same with the line's stamp already read (ReadLogStamp of the same line).
bool ParseDirectoryLine(std::string_view line, const LogStamp& stamp, DirectoryLine* d);

// Offset of the first " N args: " (N decimal digits) in `text` at or after `from`, or
// npos; `*end` is set past it.
size_t FindArgsTail(std::string_view text, size_t from, size_t* end);

// What a process's argument list makes of it.
enum class Submission {
  kNone,   // Exim's own process or an admin command: submits nothing
  kPlain,  // sendmail, sendmail -t: arrives as P=local
  kSmtp,   // sendmail -bs / -bS: arrives as P=local-smtp, local-esmtp, local-bsmtp...
};
Submission SubmissionOf(std::string_view argv);

// Whether a P= value is a local submission's: "local" or "local-...".
bool IsLocalProtocol(std::string_view protocol);

// The owner lookups of one read of the log, each name looked up once: the file system is
// taken as it was when the read first asked about a name, as if the lines of the read
// had been judged at that moment. A name with a line feed (a guess at a directory line
// broken off) is looked up only when its parent directory may hold names, which one
// look settles for all the guesses that run through the same parent. An answer is kept
// for kMaxAge at most, so a read that never ends (a writer faster than the reader) still
// sees directories made meanwhile. Log-monitor task only.
class ReadOwnerLookups final : public DirectoryOwners {
 public:
  static constexpr std::chrono::seconds kMaxAge{1};

  ReadOwnerLookups(DirectoryOwners& owners, const Clock& clock) : owners_(owners), clock_(clock) {}
  std::optional<DirectoryOwner> OwnerOf(std::string_view path) override;
  bool MayHoldNames(std::string_view path) override;
  // Asked afresh each time: a process's directory is never kept.
  ProcessDirectory WorkingDirectoryOf(std::string_view pid, std::string_view name) override {
    return owners_.WorkingDirectoryOf(pid, name);
  }
  // Kept like the other answers, and only ever looked up after MayHoldNames(path) was
  // (both tables are emptied together), so a kept answer is never older than the look
  // that found the name missing.
  std::optional<WallTime> ChangedAt(std::string_view path) override;
  // The same looked up now, for a name found missing by a look not kept.
  std::optional<WallTime> ChangedAtNow(std::string_view path);
  // The read ended: later lookups ask the file system again.
  void Forget();

 private:
  // Forgets what is older than kMaxAge.
  void age();
  // Each table is emptied when it is full, so a flood of names costs no memory.
  static constexpr size_t kMaxNames = 4096;
  DirectoryOwners& owners_;
  const Clock& clock_;
  std::optional<MonoTime> since_;  // when the oldest answer kept was looked up
  StringMap<std::optional<DirectoryOwner>> owners_of_;
  StringMap<bool> holds_names_;
  StringMap<std::optional<WallTime>> changed_at_;
};

class DirectoryPairing {
 public:
  struct Limits {
    size_t total = 256;    // waiting directories in all
    size_t perOwner = 16;  // waiting directories of one owner (or of unknown owners)
    std::chrono::nanoseconds maxWait = std::chrono::seconds(60);
  };

  // `clock` must outlive the pairing; `owners` too, when given (null: every owner is
  // unknown, as in a replay of an old log).
  DirectoryPairing(const Clock& clock, DirectoryOwners* owners, Limits limits);
  DirectoryPairing(const Clock& clock, DirectoryOwners* owners)
      : DirectoryPairing(clock, owners, Limits{}) {}

  // A directory line of a process that may submit; `dir` is the directory to record.
  // Looks up the directory's owner now, while the directory exists.
  void Add(const DirectoryLine& d, std::string_view dir);

  // The directory of the local submission arriving now with process number `pid`
  // (empty without +pid), account `user` (U=) and protocol `protocol` (P=); empty when
  // none pairs. A paired directory stops waiting.
  std::string Take(std::string_view pid, std::string_view user, std::string_view protocol);
  // The same, and the paired directory's owner into `owner` (uid -1 and no name when it
  // was not looked up or none pairs).
  std::string Take(std::string_view pid, std::string_view user, std::string_view protocol,
                   DirectoryOwner& owner);

  size_t Waiting() const { return pending_.size(); }

 private:
  struct Pending {
    std::string pid;
    std::string dir;
    std::string owner;  // account name; empty when unknown
    int64_t uid = -1;   // the owner's UID; -1 when unknown
    Submission kind = Submission::kPlain;
    MonoTime added{};  // its directory line, or the last arrival of its session
    // A session (kSmtp) that an arrival took: the U= account it serves without +pid.
    bool bound = false;
    std::string session;
  };
  // Drops the directories that waited too long; returns the time it went by.
  MonoTime expire();

  const Clock& clock_;
  DirectoryOwners* owners_;
  const Limits limits_;
  std::deque<Pending> pending_;  // oldest first
};

}  // namespace mw
