// The service log. One process-wide Logger, shared by every task: each record is
// "YYYY/MM/DD HH:MM:SS " + message (+ a line feed when the message lacks one),
// assembled whole and written with one write under the logger's lock, so records
// of concurrent tasks never interleave. Until OpenFile succeeds, records go to
// standard error in the same format.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/clock.h"

namespace mw {

// Where finished records go. Write receives one whole record.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Write(std::string_view record) = 0;
};

// Writes records to a file descriptor with one write(2) each; a record that cannot be
// written (full disk, closed descriptor) is dropped without notice.
class FdLogWriter final : public LogWriter {
 public:
  explicit FdLogWriter(int fd) : fd_(fd) {}
  void Write(std::string_view record) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sees the message of every record once it was written (the service mirrors its records
// to the journal). Called under the logger's lock, so in record order; must not block
// and must not log.
class RecordObserver {
 public:
  virtual ~RecordObserver() = default;
  virtual void OnRecord(std::string_view message) = 0;
};

class Logger {
 public:
  // The logger starts writing to `initial` (standard error in the service). Both the
  // clock and the writer must outlive the logger.
  Logger(const Clock& clock, LogWriter& initial);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens `path` write-only, append, creating it with mode 0644 (umask applies); never
  // creates the directory. On success every later record goes to the file.
  Status OpenFile(const std::string& path);

  // Every later record is also shown to `observer` (null: none). It must outlive the
  // logger or be replaced before it goes.
  void SetObserver(RecordObserver* observer);

  // One record holding `message`.
  void Print(std::string_view message);

  // Two records, the second right after the first: no record of another task comes
  // between them.
  void PrintTogether(std::string_view first, std::string_view second);

  // One record from a format with placeholders.
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

  // One record of operands joined by single spaces, ending with a line feed.
  template <typename... Args>
  void Println(const Args&... operands) {
    std::string message;
    bool first = true;
    ((message.append(first ? "" : " "), message.append(fmt::format("{}", operands)), first = false),
     ...);
    message.push_back('\n');
    Print(message);
  }

  // Writes the record and ends the process at once with status 1, without clean-up.
  [[noreturn]] void Fatal(std::string_view message);

 private:
  std::string Assemble(std::string_view message) const;

  const Clock& clock_;
  std::mutex mu_;
  LogWriter* writer_;                         // guarded by mu_
  std::unique_ptr<FdLogWriter> file_writer_;  // set by OpenFile
  RecordObserver* observer_ = nullptr;        // guarded by mu_
};

}  // namespace mw
