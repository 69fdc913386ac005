#include "maillog/directory_pairing.h"

#include <algorithm>

#include "maillog/line_scan.h"

namespace mw {

bool ParseDirectoryLine(std::string_view line, DirectoryLine* d) {
  return ParseDirectoryLine(line, ReadLogStamp(line), d);
}

bool ParseDirectoryLine(std::string_view line, const LogStamp& stamp, DirectoryLine* d) {
  std::string_view pid;
  const size_t i = AfterStampAndPid(line, stamp, &pid);
  if (i == 0) return false;
  if (line.compare(i, 4, "cwd=") != 0) return false;
  const std::string_view value = line.substr(i + 4);
  d->pid = pid;
  d->value = value;
  d->dir = value.substr(0, std::min(value.find(' '), value.size()));
  size_t end = 0;
  const size_t tail = FindArgsTail(value, 0, &end);
  d->hasArgs = tail != std::string_view::npos;
  d->name = d->hasArgs ? value.substr(0, tail) : value;
  d->argv = d->hasArgs ? value.substr(end) : std::string_view();
  return true;
}

size_t FindArgsTail(std::string_view text, size_t from, size_t* end) {
  static constexpr std::string_view kArgs = " args: ";
  for (size_t at = text.find(kArgs, from); at != std::string_view::npos;
       at = text.find(kArgs, at + 1)) {
    size_t k = at;
    while (k > from && IsDigitByte(text[k - 1])) --k;
    if (k == at || k == from || text[k - 1] != ' ') continue;
    *end = at + kArgs.size();
    return k - 1;
  }
  return std::string_view::npos;
}

Submission SubmissionOf(std::string_view argv) {
  Submission kind = Submission::kPlain;
  bool first = true;
  size_t p = 0;
  while (p < argv.size()) {
    size_t e = argv.find(' ', p);
    if (e == std::string_view::npos) e = argv.size();
    const std::string_view arg = argv.substr(p, e - p);
    p = e + 1;
    if (arg.empty()) continue;
    if (first) {  // the program's own name
      first = false;
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') continue;
    if (arg == "-bs" || arg == "-bS") {
      kind = Submission::kSmtp;
      continue;
    }
    if (arg == "-bm") continue;
    // Every other -b mode (-bd daemon, -bp... listings, -bt/-bv tests, -bV, -bP...),
    // message operations (-M...), queue runs (-q..., -R, -S) and bounces (-E<id>).
    switch (arg[1]) {
      case 'b':
      case 'M':
      case 'q':
      case 'E':
      case 'R':
      case 'S':
        return Submission::kNone;
      default:
        break;
    }
  }
  return kind;
}

bool IsLocalProtocol(std::string_view protocol) {
  return protocol == "local" || protocol.starts_with("local-");
}

namespace {

bool Fits(Submission kind, std::string_view protocol) {
  return kind == Submission::kSmtp ? protocol != "local" : protocol == "local";
}

}  // namespace

void ReadOwnerLookups::age() {
  const MonoTime now = clock_.Now();
  if (since_ && now - *since_ <= kMaxAge) return;
  Forget();
  since_ = now;
}

std::optional<DirectoryOwner> ReadOwnerLookups::OwnerOf(std::string_view path) {
  age();
  if (const size_t feed = path.find('\n'); feed != std::string::npos) {
    // A guess, made once: not kept. The guesses after one directory line share the
    // parent before the line feed; when that holds no names, none of them exists.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash < feed &&
        !MayHoldNames(path.substr(0, slash == 0 ? 1 : slash))) {
      return std::nullopt;
    }
    return owners_.OwnerOf(path);
  }
  if (auto it = owners_of_.find(path); it != owners_of_.end()) return it->second;
  if (owners_of_.size() >= kMaxNames) owners_of_.clear();
  std::optional<DirectoryOwner> owner = owners_.OwnerOf(path);
  owners_of_.emplace(std::string(path), owner);
  return owner;
}

bool ReadOwnerLookups::MayHoldNames(std::string_view path) {
  age();
  if (auto it = holds_names_.find(path); it != holds_names_.end()) return it->second;
  if (holds_names_.size() >= kMaxNames) {
    holds_names_.clear();
    changed_at_.clear();
  }
  const bool holds = owners_.MayHoldNames(path);
  holds_names_.emplace(std::string(path), holds);
  return holds;
}

std::optional<WallTime> ReadOwnerLookups::ChangedAt(std::string_view path) {
  age();
  if (auto it = changed_at_.find(path); it != changed_at_.end()) return it->second;
  return ChangedAtNow(path);
}

std::optional<WallTime> ReadOwnerLookups::ChangedAtNow(std::string_view path) {
  age();
  if (changed_at_.size() >= kMaxNames) changed_at_.clear();
  std::optional<WallTime> at = owners_.ChangedAt(path);
  changed_at_.insert_or_assign(std::string(path), at);
  return at;
}

void ReadOwnerLookups::Forget() {
  owners_of_.clear();
  holds_names_.clear();
  changed_at_.clear();
  since_.reset();
}

DirectoryPairing::DirectoryPairing(const Clock& clock, DirectoryOwners* owners, Limits limits)
    : clock_(clock), owners_(owners), limits_(limits) {}

MonoTime DirectoryPairing::expire() {
  const MonoTime now = clock_.Now();
  while (!pending_.empty() && now - pending_.front().added > limits_.maxWait) pending_.pop_front();
  return now;
}

void DirectoryPairing::Add(const DirectoryLine& d, std::string_view dir) {
  const MonoTime now = expire();
  Pending p;
  p.pid.assign(d.pid);
  p.dir.assign(dir);
  p.kind = SubmissionOf(d.argv);
  p.added = now;
  // A process number seen again is a new process: the old one's session has ended.
  if (!p.pid.empty()) {
    std::erase_if(pending_, [&](const Pending& q) { return q.pid == p.pid; });
  }
  if (owners_ != nullptr) {
    // The whole name up to the argument list: a directory with a space is not cut.
    if (std::optional<DirectoryOwner> o = owners_->OwnerOf(d.name)) {
      p.owner = std::move(o->account);
      p.uid = o->uid;
    }
  }
  // One owner (one script gone wild, or a loop of -bs calls that never submit) cannot
  // push out everyone else's: its own oldest goes first.
  size_t same = 0;
  for (const Pending& q : pending_)
    if (q.owner == p.owner) ++same;
  if (same >= limits_.perOwner) {
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& q) { return q.owner == p.owner; });
    pending_.erase(it);
  }
  if (pending_.size() >= limits_.total) pending_.pop_front();
  pending_.push_back(std::move(p));
}

std::string DirectoryPairing::Take(std::string_view pid, std::string_view user,
                                   std::string_view protocol) {
  DirectoryOwner unused;
  return Take(pid, user, protocol, unused);
}

std::string DirectoryPairing::Take(std::string_view pid, std::string_view user,
                                   std::string_view protocol, DirectoryOwner& owner) {
  owner = DirectoryOwner{};
  const MonoTime now = expire();
  if (!IsLocalProtocol(protocol)) return {};
  auto take = [&](std::deque<Pending>::iterator it) {
    if (it->kind != Submission::kSmtp) {
      owner.account = std::move(it->owner);
      owner.uid = it->uid;
      std::string dir = std::move(it->dir);
      pending_.erase(it);
      return dir;
    }
    // A session: it stays for the next arrival, at the back as the one used last, so
    // the oldest-first order and the expiry hold.
    Pending p = std::move(*it);
    pending_.erase(it);
    p.added = now;
    if (!p.bound) {
      p.bound = true;
      p.session.assign(user);
    }
    owner.account = p.owner;
    owner.uid = p.uid;
    std::string dir = p.dir;
    pending_.push_back(std::move(p));
    return dir;
  };
  if (!pid.empty()) {
    // Exact: the directory line of this very process, or none.
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& q) { return q.pid == pid; });
    return it == pending_.end() ? std::string() : take(it);
  }
  // A directory line of the arrival's own account first (a new session or submission
  // logs its line before its arrival), then a session already bound to the account.
  auto other = pending_.end();
  auto session = pending_.end();
  size_t others = 0;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (!it->pid.empty() || !Fits(it->kind, protocol)) continue;
    if (it->bound) {
      if (it->session == user) session = it;  // the last one used wins
      continue;
    }
    if (!user.empty() && it->owner == user) return take(it);
    if (others++ == 0) other = it;
  }
  if (session != pending_.end()) return take(session);
  return others == 1 ? take(other) : std::string();
}

}  // namespace mw
