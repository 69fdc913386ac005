#include "maillog/forged_lines.h"

#include <algorithm>

namespace mw {

namespace {

// Directories no customer can create names in: Exim's spool (its delivery processes and
// queue runners) and "/" (the daemon, admin commands). Their directory lines start no
// forged stretch and are decided at once.
bool OutOfCustomersReach(std::string_view dir) {
  return dir == "/" || dir.starts_with("/var/spool/exim");
}

// NAME_MAX: no directory has a longer name component.
constexpr size_t kMaxNameBytes = 255;

}  // namespace

ForgedLineStage::ForgedLineStage(const Clock& clock, Logger& logger, JudgedLines& next,
                                 ForgedLineParts parts)
    : clock_(clock),
      logger_(logger),
      next_(next),
      parts_(parts),
      lookups_(parts.owners != nullptr
                   ? std::make_unique<ReadOwnerLookups>(
                         *parts.owners, parts.lookupClock != nullptr ? *parts.lookupClock : clock)
                   : nullptr) {}

LogStamp ForgedLineStage::stampOf(size_t i) const {
  LogStamp st;
  const Held& h = held_[i];
  if (h.stampSize == 0) return st;
  // The shape was read from these very bytes: the time and the offset are there.
  const char* line = held_bytes_.data() + h.begin;
  st.time = std::string_view(line, 19);
  st.size = h.stampSize;
  if (h.offsetAt != 0) st.offset = std::string_view(line + h.offsetAt, 5);
  return st;
}

void ForgedLineStage::ProcessLine(std::string_view line, const LogStamp& stamp) {
  DirectoryLine d;
  const bool directory = ParseDirectoryLine(line, stamp, &d);
  if (head_ == held_.size()) {
    // Nothing held: only a directory line in a customer's reach starts holding.
    if (!directory) {
      next_.Line(line, stamp);
      return;
    }
    if (d.hasArgs && OutOfCustomersReach(d.dir)) {
      next_.Directory(line, stamp, d);
      return;
    }
  }
  const size_t begin = held_bytes_.size();
  const uint32_t offset_at =
      stamp.offset.empty() ? 0 : static_cast<uint32_t>(stamp.offset.data() - line.data());
  held_.push_back(
      Held{begin, line.size(), static_cast<uint32_t>(stamp.size), offset_at, directory});
  held_bytes_.append(line);
  held_bytes_.push_back('\n');
  drain(false);
}

void ForgedLineStage::EndOfRead() {
  drain(true);
  if (lookups_ != nullptr) lookups_->Forget();
}

void ForgedLineStage::handOn(size_t i) { next_.Line(text(i), stampOf(i)); }

void ForgedLineStage::drain(bool all) {
  while (head_ < held_.size()) {
    if (!held_[head_].directory) {
      handOn(head_++);
      continue;
    }
    if (!head_started_) {
      head_started_ = true;
      phase_ = Phase::kNames;
      kernel_asked_ = false;
      change_asked_ = changed_ = false;
      kernel_remarks_ = {};
      shape_next_ = 1;
      shape_settled_ = shape_broken_ = false;
      owner_.reset();
      real_name_.clear();
    }
    // A directory line is decided as soon as what follows it settles the question, at
    // the latest once the longest entry Exim writes has come, or the read ended.
    if (!judgeHead(all || reachComplete())) break;
    head_started_ = false;
  }
  if (head_ == held_.size()) {
    held_.clear();
    held_bytes_.clear();
    head_ = 0;
  } else if (held_[head_].begin > kMaxEntryBytes && held_[head_].begin * 2 > held_bytes_.size()) {
    const size_t drop = held_[head_].begin;
    held_bytes_.erase(0, drop);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(head_));
    for (Held& h : held_) h.begin -= drop;
    head_ = 0;
  }
}

size_t ForgedLineStage::reachEnd() const {
  size_t end = head_ + 1;
  while (inReach(end)) ++end;
  return end;
}

bool ForgedLineStage::judgeHead(bool complete) {
  if (phase_ == Phase::kWaitAll && !complete) return false;
  const std::string_view line = text(head_);
  const LogStamp stamp = stampOf(head_);
  if (phase_ == Phase::kShape) {
    // Without proof on disk, the signs of a name that was broken off: Exim's tail missing
    // from the directory line, or Exim's tail on a line without a time stamp before any
    // other directory line (Exim stamps every line it starts; the continuation lines of
    // its own entries of several lines, such as " Suggested action: ...", carry no such
    // tail). How far the customer's text runs is not known then, so nothing within its
    // reach counts. Each line is read here once.
    for (; !shape_settled_ && inReach(head_ + shape_next_); ++shape_next_) {
      const size_t j = head_ + shape_next_;
      const Held& h = held_[j];
      if (h.stampSize == 0) {
        size_t end = 0;
        shape_broken_ = FindArgsTail(text(j), 0, &end) != std::string_view::npos;
        shape_settled_ = shape_broken_;
      } else {
        shape_settled_ = h.directory;
      }
    }
    if (!complete && (!shape_settled_ || shape_broken_)) return false;
    DirectoryLine d;
    ParseDirectoryLine(line, stamp, &d);
    if (shape_broken_) {
      report(d, reachEnd(), kUnconfirmedRemarks);
    } else {
      next_.Directory(line, stamp, d);
      ++head_;
    }
    return true;
  }
  DirectoryLine d;
  ParseDirectoryLine(line, stamp, &d);
  if (d.hasArgs && OutOfCustomersReach(d.dir)) {
    next_.Directory(line, stamp, d);
    ++head_;
    return true;
  }
  if (lookups_ == nullptr) {
    phase_ = Phase::kShape;
    if (!d.hasArgs) shape_settled_ = shape_broken_ = true;
    return judgeHead(complete);
  }
  if (!kernel_asked_ && !d.pid.empty()) {
    // With +pid, a process still running shows the kernel's own name of its directory:
    // the very directory the line names (proof, whatever the names on disk), or one
    // with a line feed in its name (proof of the forgery, even once renamed).
    kernel_asked_ = true;
    const ProcessDirectory p = lookups_->WorkingDirectoryOf(d.pid, d.name);
    if (p.verdict == ProcessDirectory::Verdict::kSame && d.hasArgs) {
      next_.Directory(line, stamp, d);
      ++head_;
      return true;
    }
    if (p.verdict == ProcessDirectory::Verdict::kHoldsLineFeed) {
      kernel_remarks_ = kKernelRemarks;
      owner_ = p.owner;
    } else if (p.verdict == ProcessDirectory::Verdict::kElsewhere) {
      // The process that wrote the line works elsewhere: the name it logged was renamed
      // or is not what it seems. Not proven, so it fails closed, naming nobody.
      kernel_remarks_ = kElsewhereRemarks;
    }
  }
  size_t end = 0;
  const Names names = searchNames(d, complete, &end);
  if (names == Names::kFound) {
    report(d, end, kForgedRemarks);
    return true;
  }
  if (names == Names::kNone && !change_asked_) {
    change_asked_ = true;
    changed_ = changedSinceLine(d, stamp);
  }
  if (!kernel_remarks_.empty() || names == Names::kExhausted || names == Names::kPrefixExists ||
      changed_) {
    // A name with line feeds whose end is not found, names that ran out, or a name
    // missing from a directory changed since the line was written (renamed away before
    // it was read): the stretch is not proven Exim's own, and nothing within its reach
    // counts.
    if (!complete) {
      phase_ = Phase::kWaitAll;
      return false;
    }
    real_name_.clear();
    report(d, reachEnd(), kernel_remarks_.empty() ? kUnprovenRemarks : kernel_remarks_);
    return true;
  }
  if (names == Names::kMore) return false;
  phase_ = Phase::kShape;
  if (!d.hasArgs) shape_settled_ = shape_broken_ = true;
  return judgeHead(complete);
}

ForgedLineStage::Names ForgedLineStage::searchNames(const DirectoryLine& d, bool complete,
                                                    size_t* forged_end) {
  // Exim's real entry ends in " N args: ARGV": a directory whose name runs from this
  // line over the next ones to some such tail, and exists, is proof. Every such name
  // shares its path up to the end of the name component that holds the first line
  // feed: once that component is too long to exist, or is complete and missing, no
  // later name can exist either. So a genuine directory line costs at most one look.
  const size_t feed = d.value.size();
  const size_t slash = d.value.rfind('/');
  const size_t component = slash == std::string_view::npos ? 0 : slash + 1;
  bool prefix_seen = false;  // the completed component was found to exist
  std::optional<DirectoryOwner> prefix_owner;
  bool go_on = feed - component <= kMaxNameBytes;
  int lookups = 0;
  // Every guess runs through this line's name up to its last slash (no '/' follows the
  // line feed before the component is found to exist), so every guess's look asks
  // first whether that parent may hold names at all. Almost never may it: then the
  // guesses need no names built, only where the component ends and how long it grows.
  bool build_names = slash == std::string_view::npos;
  enum class Parent : uint8_t { kUnasked, kMayHoldNames, kHoldsNone } parent = Parent::kUnasked;
  missing_ = Missing::kNotLooked;
  const auto holds_none = [&]() {
    if (parent == Parent::kUnasked) {
      parent = lookups_->MayHoldNames(d.value.substr(0, slash == 0 ? 1 : slash))
                   ? Parent::kMayHoldNames
                   : Parent::kHoldsNone;
    }
    if (parent == Parent::kHoldsNone && missing_ == Missing::kNotLooked) {
      missing_ = Missing::kParent;
    }
    return parent == Parent::kHoldsNone;
  };
  size_t size = feed;  // of the name so far
  for (size_t j = head_ + 1; !build_names && go_on && inReach(j); ++j) {
    const std::string_view next = text(j);
    const size_t keep = size + 1;
    const size_t comp_end = next.find('/');
    // A tail before the '/' ends a guess within the component, the first one the
    // nearest (a tail after it could only end a name through the completed component,
    // which is asked about first): when that one's look is not answered by the parent,
    // the names are built.
    size_t end = 0;
    const size_t at = FindArgsTail(next.substr(0, comp_end), 0, &end);
    if (at != std::string_view::npos && keep + at - component <= kMaxNameBytes && !holds_none()) {
      build_names = true;
      break;
    }
    if (comp_end != std::string_view::npos) {
      go_on = false;
      if (keep + comp_end - component <= kMaxNameBytes) {
        const std::string_view prefix(d.value.data(),
                                      static_cast<size_t>(next.data() + comp_end - d.value.data()));
        if (prefix != missing_prefix_) {
          if (!holds_none()) {
            build_names = true;
            break;
          }
          missing_prefix_.assign(prefix);
        } else {
          missing_ = Missing::kComponent;
        }
      }
      break;
    }
    size = keep + next.size();
    go_on = size - component <= kMaxNameBytes;
  }
  if (build_names) {
    std::string& name = name_buffer_;  // its storage kept from line to line
    name.assign(d.value);
    // False when no name through the component with the first line feed can exist.
    const auto possible = [&]() {
      const size_t comp_end = name.find('/', feed);
      if (comp_end == std::string::npos) return name.size() - component <= kMaxNameBytes;
      if (comp_end - component > kMaxNameBytes) return false;
      if (prefix_seen) return true;
      const std::string_view prefix = std::string_view(name).substr(0, comp_end);
      if (prefix == missing_prefix_) {
        missing_ = Missing::kComponent;
        return false;
      }
      if (++lookups > kMaxNameLookups) return false;
      prefix_owner = lookups_->OwnerOf(prefix);
      prefix_seen = prefix_owner.has_value();
      if (!prefix_seen) {
        missing_prefix_.assign(prefix);
        missing_ = Missing::kComponent;
      }
      return prefix_seen;
    };
    go_on = possible();
    for (size_t j = head_ + 1; go_on && inReach(j); ++j) {
      const std::string_view next = text(j);
      name.push_back('\n');
      const size_t keep = name.size();
      size_t end = 0;
      for (size_t at = FindArgsTail(next, 0, &end); at != std::string_view::npos;
           at = FindArgsTail(next, at + 1, &end)) {
        name.resize(keep);
        name.append(next.substr(0, at));
        if (!possible()) break;
        if (++lookups > kMaxNameLookups) break;
        if (std::optional<DirectoryOwner> o = lookups_->OwnerOf(name)) {
          *forged_end = j + 1;
          real_name_ = name;
          owner_ = std::move(o);
          return Names::kFound;
        }
        missing_ = Missing::kComponent;
      }
      if (lookups > kMaxNameLookups) break;
      name.resize(keep);
      name.append(next);
      go_on = possible();
    }
  }
  // A directory whose name holds a line feed is there: its owner made it.
  if (prefix_seen && !owner_) owner_ = prefix_owner;
  if (lookups > kMaxNameLookups) return Names::kExhausted;
  if (prefix_seen) return Names::kPrefixExists;
  // A name may still end further on: try again with the next line.
  if (go_on && !complete) return Names::kMore;
  return Names::kNone;
}

bool ForgedLineStage::changedSinceLine(const DirectoryLine& d, const LogStamp& stamp) {
  if (missing_ == Missing::kNotLooked) return false;
  const size_t slash = d.value.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::optional<WallTime> written = stamp.offset.empty()
                                              ? ParseEximStamp(stamp.time)
                                              : ParseEximStampWithOffset(stamp.time, stamp.offset);
  if (!written) return false;
  const Clock& system = parts_.lookupClock != nullptr ? *parts_.lookupClock : clock_;
  const WallTime now = system.WallNow();
  if (*written + kFreshLineWindow < now || *written > now + kFreshLineWindow) return false;
  // The directory the name would be in (or the nearest one above that is there). The
  // look that found the name itself missing is not kept, so neither is this one: asked
  // after it, a rename between the two still shows.
  const std::string_view parent = d.value.substr(0, slash == 0 ? 1 : slash);
  const std::optional<WallTime> changed = missing_ == Missing::kComponent
                                              ? lookups_->ChangedAtNow(parent)
                                              : lookups_->ChangedAt(parent);
  // Exim stamps to the second: a change within the line's second may come after it.
  return changed && *changed >= *written;
}

void ForgedLineStage::report(const DirectoryLine& d, size_t end, std::string_view remarks) {
  const size_t from = held_[head_].begin;
  const size_t to = held_[end - 1].begin + held_[end - 1].size;
  const std::string_view stretch = std::string_view(held_bytes_).substr(from, to - from);
  const size_t lines = end - head_ - 1;
  // The record names the directory as far as its directory line goes (the logger shows
  // its control bytes escaped); the row keeps the log's bytes: the name as it is on disk
  // when that was proven, and the whole stretch in its log column. The directory's
  // owner is named only as the account behind it, and only when the directory with the
  // line feeds was seen: never as a sender, never by a guess at a parent (a
  // world-writable directory's owner did not make the names in it).
  const std::string_view first = TrimUnicodeSpace(d.dir);
  next_.Forged(text(head_), stampOf(head_));
  logger_.Printf(Severity::kWarning, kForgedRecord, first,
                 owner_ ? owner_->account : std::string("(unknown)"), lines);
  if (parts_.findings != nullptr) {
    parts_.findings->SaveDB(Finding{
        .kind = FindingKind::kForgedLogLines,
        .time = std::string(stretch.substr(0, 19)),
        .reference_id = {},
        .source = std::string(kSourceForgedLogLines),
        .sender = {},
        .cwd = std::string(real_name_.empty() ? first : std::string_view(real_name_)),
        .authsender = {},
        .timeinterval = {},
        .remarks = std::string(remarks),
        .transaction_log = std::string(stretch),
        .account = owner_ ? owner_->account : std::string(),
        .uid = owner_ ? std::optional<int64_t>(owner_->uid) : std::nullopt,
    });
  }
  head_ = end;
}

}  // namespace mw
