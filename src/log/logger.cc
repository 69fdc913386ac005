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
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

Logger::Logger(const Clock& clock, LogWriter& initial) : clock_(clock), writer_(&initial) {}

Status Logger::OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("open " + path, errno);
  std::lock_guard<std::mutex> lock(mu_);
  file_writer_ = std::make_unique<FdLogWriter>(fd);
  writer_ = file_writer_.get();
  return OkStatus();
}

std::string Logger::Assemble(std::string_view message) const {
  std::string record = FormatLogStamp(clock_.WallNow());
  record.reserve(record.size() + 2 + message.size());
  record.push_back(' ');
  record.append(message);
  if (record.back() != '\n') record.push_back('\n');
  return record;
}

void Logger::SetObserver(RecordObserver* observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = observer;
}

void Logger::Print(std::string_view message) {
  std::string record = Assemble(message);
  std::lock_guard<std::mutex> lock(mu_);
  writer_->Write(record);
  if (observer_ != nullptr) observer_->OnRecord(message);
}

void Logger::PrintTogether(std::string_view first, std::string_view second) {
  std::string a = Assemble(first), b = Assemble(second);
  std::lock_guard<std::mutex> lock(mu_);
  writer_->Write(a);
  writer_->Write(b);
}

void Logger::Fatal(std::string_view message) {
  Print(message);
  ::_exit(1);
}

}  // namespace mw
