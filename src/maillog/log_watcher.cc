#include "maillog/log_watcher.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/files.h"

namespace mw {
namespace {

// Kinds asked for. On the followed file: content writes and the file itself being
// moved away. On its directory: a file appearing under a name (created or moved there).
constexpr uint32_t kFileMask = IN_MODIFY | IN_MOVE_SELF;
constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO;

// Read buffer: one chunk of the file plus the unfinished line carried over from the
// previous chunk, which is always shorter than kMaxLineBytes.
constexpr size_t kBufBytes = 256 * 1024;
static_assert(kBufBytes > 2 * kMaxLineBytes);

// "<label><cause>": the fatal records that put the error text right after their label.
Error Labelled(std::string_view label, const Error& cause) {
  std::string text(label);
  text.append(cause.text());
  return Error(std::move(text));
}

}  // namespace

LogWatcher::LogWatcher(std::string path, FollowerParts parts)
    : file_path_(std::move(path)), parts_(parts), buf_(new char[kBufBytes]) {
  dir_ = DirName(file_path_);
  base_ = BaseName(file_path_);
  // Lines already in the log at start are never handed over.
  Result<FileInfo> info = parts_.files.Stat(file_path_);
  last_offset_ = info.ok() ? info.value().size : 0;
}

void LogWatcher::FollowDated(DatedLogPath dated) {
  dated_.emplace(std::move(dated));
  date_ = LocalDateNumber(parts_.clock.WallNow());
}

Status LogWatcher::SetUp(std::unique_ptr<Notifier> notifier) {
  notifier_ = std::move(notifier);
  // The directory watch sees a new file appear at the path after a rotation or deletion.
  const auto watch_dir = [this]() -> Status {
    Result<int> dir_wd = notifier_->AddWatch(dir_, kDirMask);
    if (!dir_wd.ok()) return Labelled("Error adding file:", dir_wd.error());
    dir_wd_ = dir_wd.value();
    return OkStatus();
  };
  // A dated log may have no file yet: Exim creates the day's file with its first line. Its
  // directory is watched before the file is looked for, so that its creation is seen.
  if (dated_) {
    if (Status s = watch_dir(); !s.ok()) return s;
  }
  const bool awaited = dated_ && !parts_.files.Stat(file_path_).ok();
  if (!awaited) {
    Result<int> wd = notifier_->AddWatch(file_path_, kFileMask);
    if (!wd.ok()) return Labelled("Error adding file:", wd.error());
    file_wd_ = wd.value();
  }
  if (!dated_) {
    if (Status s = watch_dir(); !s.ok()) return s;
  }
  watchTarget();

  // Held open so that the rest of it can still be read after it was moved away.
  Result<std::unique_ptr<ReadableFile>> file =
      awaited ? Result<std::unique_ptr<ReadableFile>>(Error("no file yet"))
              : parts_.files.OpenRead(file_path_);
  if (awaited) {
    parts_.logger.Printf("No file of {} yet: {} is read from its start once Exim creates it\n",
                         dated_->Pattern(), file_path_);
  } else if (file.ok()) {
    Result<FileInfo> info = file.value()->Stat();
    if (info.ok()) {
      file_ = std::move(file).value();
      file_info_ = info.value();
    }
  } else {
    parts_.logger.Println(Severity::kError, "Error opening file:", file.error().text());
  }
  if (resume_) {
    resuming_ = true;
    resume(*resume_);
    resuming_ = false;
    return OkStatus();
  }
  parts_.logger.Printf("Watching {} (Starting offset: {})...\n", file_path_, last_offset_);
  return OkStatus();
}

void LogWatcher::resume(const ResumePoint& point) {
  const auto same = [&point](const FileInfo& info) {
    return info.dev == point.dev && info.ino == point.ino;
  };
  if (!file_) {
    parts_.logger.Printf("Watching {} (Starting offset: {})...\n", file_path_, last_offset_);
    return;
  }
  last_offset_ = 0;
  if (same(file_info_)) {
    if (file_info_.size >= point.offset) {
      last_offset_ = point.offset;
      parts_.logger.Printf("Resuming {} at offset {}, where the last run stopped\n", file_path_,
                           point.offset);
    } else {
      parts_.logger.Printf(
          Severity::kNotice,
          "{} is shorter ({} bytes) than where the last run stopped ({}): reading it from its "
          "start\n",
          file_path_, file_info_.size, point.offset);
    }
  } else if (dated_) {
    resumeDated(point);
  } else {
    // Rotated meanwhile: the file read last is under a rotated name, or gone.
    Result<std::vector<std::string>> names = parts_.files.ListDir(dir_);
    if (names.ok()) {
      for (const std::string& name : names.value()) {
        if (name.size() <= base_.size() || !name.starts_with(base_) ||
            (name[base_.size()] != '.' && name[base_.size()] != '-')) {
          continue;
        }
        const std::string candidate = dir_ + "/" + name;
        Result<FileInfo> info = parts_.files.Stat(candidate);
        if (!info.ok() || !same(info.value())) continue;
        if (!keepReading(candidate, point.offset, &point)) break;
        parts_.logger.Printf(
            "{} was rotated while stopped: reading the rest of {} from offset {}, then {} from "
            "its start\n",
            file_path_, candidate, rotated_.back().offset, file_path_);
        break;
      }
    }
    if (rotated_.empty()) {
      parts_.logger.Printf(
          Severity::kWarning,
          "The file read when the last run stopped is neither at {} nor under a rotated name "
          "beside it: reading {} from its start\n",
          file_path_, file_path_);
    }
  }
  // The catch-up bound: the oldest unread bytes beyond it are skipped, from a line start.
  int64_t unread = file_info_.size - last_offset_;
  for (const Rotated& r : rotated_) {
    Result<FileInfo> info = r.file->Stat();
    if (info.ok()) unread += std::max<int64_t>(0, info.value().size - r.offset);
  }
  int64_t excess = unread - catch_up_limit_;
  if (excess > 0) {
    const int64_t skipped = excess;
    const auto skip = [&excess](int64_t size, int64_t& offset, bool& skipping) {
      const int64_t n = std::min(excess, std::max<int64_t>(0, size - offset));
      if (n <= 0) return;
      excess -= n;
      // The byte before the new start is read and dropped up to the first line feed, so
      // reading resumes at a line start.
      offset = offset + n - 1;
      skipping = true;
    };
    for (Rotated& r : rotated_) {
      Result<FileInfo> info = r.file->Stat();
      if (info.ok()) skip(info.value().size, r.offset, r.skipping);
    }
    skip(file_info_.size, last_offset_, skipping_);
    parts_.logger.Printf(
        Severity::kWarning,
        "Catch-up limit: skipped {} bytes written while the service was stopped (at most {} "
        "bytes are read after a restart)\n",
        skipped, catch_up_limit_);
  }
  parts_.logger.Printf("Watching {} (Starting offset: {})...\n", file_path_, last_offset_);
  for (Rotated& r : rotated_) readRotated(r);
  readFollowed();
}

bool LogWatcher::keepReading(const std::string& path, int64_t offset, const ResumePoint* point) {
  Result<std::unique_ptr<ReadableFile>> opened = parts_.files.OpenRead(path);
  if (!opened.ok()) return false;
  Result<FileInfo> info = opened.value()->Stat();
  if (!info.ok()) return false;
  if (point != nullptr && (info.value().dev != point->dev || info.value().ino != point->ino)) {
    return false;
  }
  Rotated r;
  r.file = std::move(opened).value();
  r.offset = std::min(offset, info.value().size);
  // It may still be written to by a writer of before the rotation.
  Result<int> wd = notifier_->AddWatch(r.file->SelfPath(), kFileMask);
  r.wd = wd.ok() ? wd.value() : -1;
  r.lastGrowth = parts_.clock.Now();
  rotated_.push_back(std::move(r));
  return true;
}

void LogWatcher::resumeDated(const ResumePoint& point) {
  Result<std::vector<std::string>> names = dated_->Files(parts_.files);
  std::string saved;
  std::string between;  // the later files read whole before the newest
  if (names.ok()) {
    for (const std::string& name : names.value()) {
      // Only files of dates before the followed one: the newest is read from its start.
      if (!dated_->IsLater(base_, name)) break;
      const std::string path = dir_ + "/" + name;
      if (saved.empty()) {
        Result<FileInfo> info = parts_.files.Stat(path);
        if (!info.ok() || info.value().dev != point.dev || info.value().ino != point.ino) continue;
        if (keepReading(path, point.offset, &point)) saved = path;
      } else if (keepReading(path, 0, nullptr)) {
        between += path + ", ";
      }
    }
  }
  if (saved.empty()) {
    parts_.logger.Printf(
        Severity::kWarning,
        "The file read when the last run stopped is not among the files of {}: reading {} from "
        "its start\n",
        dated_->Pattern(), file_path_);
    return;
  }
  parts_.logger.Printf(
      "The date changed while stopped: reading the rest of {} from offset {}, then {}{} from "
      "the start\n",
      saved, rotated_.front().offset, between, file_path_);
}

std::optional<ResumePoint> LogWatcher::Position() const {
  if (!file_) return std::nullopt;
  return ResumePoint{file_info_.dev, file_info_.ino, last_offset_};
}

bool LogWatcher::readRotated(Rotated& r) {
  const int64_t before = r.offset;
  readFile(*r.file, r.offset, r.skipping);
  if (r.offset == before) return false;
  r.lastGrowth = parts_.clock.Now();
  return true;
}

void LogWatcher::closeQuietRotated() {
  const MonoTime now = parts_.clock.Now();
  for (auto it = rotated_.begin(); it != rotated_.end();) {
    if (now - it->lastGrowth < kRotatedQuietPeriod || readRotated(*it)) {
      ++it;
      continue;
    }
    // Quiet for long enough: its writers are done, and a line they left unfinished is
    // read as it is.
    readFile(*it->file, it->offset, it->skipping, /*flush=*/true);
    if (it->wd >= 0 && it->wd != file_wd_) notifier_->RemoveWatch(it->wd);
    it = rotated_.erase(it);
  }
}

int LogWatcher::HandleNotifications(int timeout_ms) {
  if (!rotated_.empty()) {
    MonoTime due = MonoTime::max();
    for (const Rotated& r : rotated_) due = std::min(due, r.lastGrowth + kRotatedQuietPeriod);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(due - parts_.clock.Now()).count();
    const int wait = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
    timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
  }
  if (dated_) {
    // Wake at local midnight to look for the new date's file, should its creation have
    // gone unseen; nothing is looked at in between.
    const WallTime wall = parts_.clock.WallNow();
    if (std::optional<WallTime> next = StartOfNextLocalDay(wall)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - wall).count();
      const int wait = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
      timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
    }
  }
  Result<std::vector<NotifyEvent>> events = notifier_->Read(timeout_ms);
  if (!events.ok()) return -1;
  for (const NotifyEvent& e : events.value()) HandleEvent(e);
  if (dated_) checkDate();
  closeQuietRotated();
  return static_cast<int>(events.value().size());
}

void LogWatcher::HandleEvent(const NotifyEvent& e) {
  if (e.mask & IN_Q_OVERFLOW) {
    // Notifications were lost: catch up with every open file and with the path.
    for (Rotated& r : rotated_) readRotated(r);
    processNewData();
    followPath(NotifyKindText(e.mask));
    if (dated_) followNewest();
    return;
  }
  if (e.wd == file_wd_) {
    if (e.mask & IN_MODIFY) processNewData();
    if (e.mask & IN_MOVE_SELF) followPath(NotifyKindText(e.mask));
    return;
  }
  for (Rotated& r : rotated_) {
    if (e.wd != r.wd) continue;
    // Lines of a writer that opened the file before the rotation. Moves of it (.1 to .2)
    // change nothing.
    if (e.mask & IN_MODIFY) readRotated(r);
    return;
  }
  if (dated_ && (e.mask & kDirMask) && e.wd == dir_wd_ &&
      (dated_->IsLater(e.name, base_) || (!file_ && e.name == base_))) {
    switchTo(e.name);
    return;
  }
  if ((e.mask & kDirMask) && ((e.wd == dir_wd_ && e.name == base_) ||
                              (e.wd == target_dir_wd_ && e.name == target_base_))) {
    followPath(NotifyKindText(e.mask));
  }
  // Anything else (attribute changes, the end of a removed watch, other names in the
  // directory) needs nothing.
}

void LogWatcher::processNewData() {
  if (!file_) {
    Result<std::unique_ptr<ReadableFile>> file = parts_.files.OpenRead(file_path_);
    if (!file.ok()) {
      parts_.logger.Println(Severity::kError, "Error opening file:", file.error().text());
      return;
    }
    Result<FileInfo> info = file.value()->Stat();
    if (!info.ok()) return;
    file_ = std::move(file).value();
    file_info_ = info.value();
  }
  readFollowed();
}

void LogWatcher::watchTarget() {
  Result<std::string> target = parts_.files.ResolvePath(file_path_);
  // A dangling link keeps the watch it has: the target may be recreated where it was.
  if (!target.ok()) return;
  const std::string dir = DirName(target.value());
  const std::string base = BaseName(target.value());
  if (dir == dir_ && base == base_) return;  // not a link (or one that changes nothing)
  Result<int> wd = notifier_->AddWatch(dir, kDirMask);
  if (!wd.ok()) return;  // the link's own directory is still watched
  if (target_dir_wd_ >= 0 && target_dir_wd_ != wd.value() && target_dir_wd_ != dir_wd_) {
    notifier_->RemoveWatch(target_dir_wd_);
  }
  target_dir_wd_ = wd.value();
  target_base_ = std::move(base);
}

void LogWatcher::checkDate() {
  const int today = LocalDateNumber(parts_.clock.WallNow());
  if (today == date_) return;
  date_ = today;
  followNewest();
}

void LogWatcher::followNewest() {
  Result<std::optional<std::string>> newest = dated_->Newest(parts_.files);
  if (!newest.ok() || !newest.value()) return;
  const std::string name = BaseName(*newest.value());
  if (dated_->IsLater(name, base_)) switchTo(name);
}

void LogWatcher::switchTo(const std::string& name) {
  const LogMessage record =
      file_
          ? Logger::Format("Exim moved on to {} for a new date; {} is read beside it until quiet\n",
                           dir_ + "/" + name, file_path_)
          : Logger::Format("Exim created {}: reading it from its start\n", dir_ + "/" + name);
  file_path_ = dir_ + "/" + name;
  base_ = name;
  followPath("", &record);
}

void LogWatcher::followPath(const std::string& kindText, const LogMessage* switchRecord) {
  // A new link may point somewhere else.
  watchTarget();
  Result<FileInfo> at_path = parts_.files.Stat(file_path_);
  // No file at the path: keep following the old one until a file appears there.
  if (!at_path.ok()) return;
  if (file_ && at_path.value().SameFile(file_info_)) return;

  Result<std::unique_ptr<ReadableFile>> opened = parts_.files.OpenRead(file_path_);
  if (!opened.ok()) {
    parts_.logger.Println(Severity::kError, "Error opening file:", opened.error().text());
    return;
  }
  std::unique_ptr<ReadableFile> next = std::move(opened).value();
  Result<FileInfo> next_info = next->Stat();
  if (!next_info.ok()) return;
  if (file_ && next_info.value().SameFile(file_info_)) return;

  // What the writer appended to the old file up to now still counts.
  if (file_) readFollowed();
  if (switchRecord != nullptr) {
    parts_.logger.Print(*switchRecord);
  } else {
    parts_.logger.Printf("File was likely rotated (Event: {}). Re-adding watch on {}...\n",
                         kindText, file_path_);
  }
  if (file_) {
    // Kept open and watched: writers that opened it before the rotation still append.
    Rotated r;
    r.file = std::move(file_);
    r.offset = last_offset_;
    r.skipping = skipping_;
    r.wd = file_wd_;
    r.lastGrowth = parts_.clock.Now();
    rotated_.push_back(std::move(r));
  } else if (file_wd_ >= 0) {
    notifier_->RemoveWatch(file_wd_);
  }
  file_ = std::move(next);
  file_info_ = next_info.value();
  last_offset_ = 0;
  skipping_ = false;
  // Watch the file just opened, not whatever the path names by the time the watch is added.
  Result<int> wd = notifier_->AddWatch(file_->SelfPath(), kFileMask);
  if (!wd.ok()) wd = notifier_->AddWatch(file_path_, kFileMask);
  file_wd_ = wd.ok() ? wd.value() : -1;
  // Lines written to the new file before its watch existed.
  readFollowed();
}

void LogWatcher::readFollowed() { readFile(*file_, last_offset_, skipping_); }

void LogWatcher::readFile(ReadableFile& file, int64_t& offset, bool& skipping, bool flush) {
  Result<FileInfo> info = file.Stat();
  if (!info.ok()) return;
  if (info.value().size < offset) {
    parts_.standardOutput.Write(kTruncatedMessage);
    offset = 0;
    skipping = false;
  }
  if (Status s = file.Seek(offset); !s.ok()) {
    parts_.logger.Println(Severity::kError, "Seek error:", s.error().text());
    return;
  }
  parts_.sink.BeginRead(resuming_ || info.value().size - offset > kCatchUpReadBytes);
  char* const buf = buf_.get();
  int64_t base = offset;  // file position of buf[0]
  size_t have = 0;        // bytes in buf; all but the unfinished line were handed over
  while (true) {
    // Reads on until the end that the last read finds, including bytes appended meanwhile.
    // A read error ends the reading like the end of the file.
    Result<size_t> n = file.Read(buf + have, kBufBytes - have);
    if (!n.ok() || n.value() == 0) break;
    size_t scan = have;
    size_t start = 0;
    have += n.value();
    if (skipping) {
      // The rest of an overlong line, up to and including its line feed, is dropped.
      const void* found = std::memchr(buf, '\n', have);
      if (found == nullptr) {
        base += static_cast<int64_t>(have);
        have = 0;
        continue;
      }
      start = static_cast<size_t>(static_cast<const char*>(found) - buf) + 1;
      scan = start;
      skipping = false;
    }
    while (const void* found = std::memchr(buf + scan, '\n', have - scan)) {
      const char* nl = static_cast<const char*>(found);
      const size_t len = static_cast<size_t>(nl - (buf + start));
      // An overlong line is dropped whole; the lines after it follow in this step.
      if (static_cast<int64_t>(len) < kMaxLineBytes) emitLine(buf + start, len);
      start = static_cast<size_t>(nl - buf) + 1;
      scan = start;
    }
    if (static_cast<int64_t>(have - start) >= kMaxLineBytes) {
      // Unfinished and already overlong: drop what there is and the rest when it comes.
      skipping = true;
      base += static_cast<int64_t>(have);
      have = 0;
      continue;
    }
    std::memmove(buf, buf + start, have - start);
    base += static_cast<int64_t>(start);
    have -= start;
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
      // Stopping: the unfinished line stays unread, like everything after it.
      offset = base;
      parts_.sink.EndOfRead();
      return;
    }
  }
  // Bytes after the last line feed are a line its writer has not finished: Exim writes
  // each entry in one write, and a read can still meet it half done. Read in two
  // pieces, its parts would be judged out of context (a directory line without its
  // argument tail looks broken off), so it is read again whole when its line feed has
  // come. Only the last read of a rotated file, whose writers are done, takes it as it is.
  if (flush && have > 0) {
    emitLine(buf, have);
    base += static_cast<int64_t>(have);
  }
  offset = base;
  parts_.sink.EndOfRead();
}

void LogWatcher::emitLine(const char* data, size_t size) {
  if (size > 0 && data[size - 1] == '\r') --size;
  parts_.sink.ProcessLine(std::string_view(data, size));
}

}  // namespace mw
