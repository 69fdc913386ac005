/*
 * Turns messages into stamped records and hands them to the current writer, then to the observer.
 * Escaping and stamping happen before the lock is taken; the lock covers the writes and the
 * observer calls, so both see the records in one order. OpenFile swaps the writer under the same
 * lock.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mw {

void FdLogWriter::Write(std::string_view record) {
  // One write per record. A short write on a regular file means the disk is full:
  // the rest of the record is dropped like a failed write.
  while (true) {
    ssize_t n = ::write(fd_, record.data(), record.size());
    // A signal came before a byte was written, so trying again cannot duplicate text.
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void FdLogWriter::WriteRepeated(std::string_view record, size_t count) {
  std::string records;
  records.reserve(record.size() * count);
  for (size_t i = 0; i < count; ++i) records.append(record);
  Write(records);
}

Logger::Logger(const Clock& clock, LogWriter& initial) : clock_(clock), writer_(&initial) {}

Status Logger::OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("open " + path, errno);
  // Taken only after the open succeeded: a failure leaves the earlier writer in place.
  MutexLock lock(mu_);
  file_writer_ = std::make_unique<FdLogWriter>(fd);
  writer_ = file_writer_.get();
  return OkStatus();
}

std::string Logger::Assemble(std::string_view message) const {
  std::string record = FormatLogStamp(clock_.WallNow());
  record.reserve(record.size() + 2 + message.size());
  record.push_back(' ');
  record.append(message);
  // The stamp and space keep back() valid even for an empty message.
  if (record.back() != '\n') record.push_back('\n');
  return record;
}

void Logger::SetObserver(RecordObserver* observer) {
  MutexLock lock(mu_);
  observer_ = observer;
}

LogMessage LogMessage::Escape(std::string_view text) {
  const bool terminated = text.ends_with('\n');
  // Taken off first, as escaping would turn it into "\x0a"; a line feed inside the text does
  // become that.
  if (terminated) text.remove_suffix(1);
  std::string out = ShownText(text);
  if (terminated) out.push_back('\n');
  return LogMessage(std::move(out));
}

void Logger::Print(Severity severity, const LogMessage& message) {
  std::string record = Assemble(message.text());
  MutexLock lock(mu_);
  writer_->Write(record);
  if (observer_ != nullptr) observer_->OnRecord(severity, message.text());
}

void Logger::PrintTogether(Severity severity, const LogMessage& first, const LogMessage& second) {
  std::string a = Assemble(first.text()), b = Assemble(second.text());
  MutexLock lock(mu_);
  writer_->Write(a);
  writer_->Write(b);
  if (observer_ != nullptr) {
    observer_->OnRecord(severity, first.text());
    observer_->OnRecord(severity, second.text());
  }
}

void Logger::PrintRepeated(Severity severity, std::string_view message, size_t count) {
  if (count == 0) return;
  const LogMessage m = LogMessage::Escape(message);
  // Assembled once, so all copies carry the same stamp.
  const std::string record = Assemble(m.text());
  MutexLock lock(mu_);
  writer_->WriteRepeated(record, count);
  if (observer_ != nullptr) {
    for (size_t i = 0; i < count; ++i) observer_->OnRecord(severity, m.text());
  }
}

void Logger::Fatal(std::string_view message) {
  // The text overload escapes the message before it is written.
  Print(Severity::kError, message);
  ::_exit(1);
}

}  // namespace mw
