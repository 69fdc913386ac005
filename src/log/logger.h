// The service log. One process-wide Logger, shared by every task: each record is
// "YYYY/MM/DD HH:MM:SS " + message (+ a line feed when the message lacks one),
// assembled whole and written with one write under the logger's lock, so records
// of concurrent tasks never interleave. Until OpenFile succeeds, records go to
// standard error in the same format.
//
// Records carry outside text (directories, senders, subjects, paths in error texts), and
// admins read the log on a terminal: control characters (ESC, CR, LF, BEL, DEL, C1),
// bidirectional controls and bytes that are not UTF-8 in it are written as escapes
// ("\x1b", "\x0a", "\u202e"; common/shown_text.h). The service's own line feeds are
// kept: the final one of a message, and those in the text of a format (Printf, Format).
// A message without such characters is written byte for byte.
//
// Every record has a severity (info unless the call gives one). It goes to the record
// observer, which gives it to the journal as the entry's priority; the file never shows it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.h"
#include "common/shown_text.h"
#include "common/thread_annotations.h"
#include "platform/clock.h"

namespace mw {

// How much a record matters to an admin. The values are syslog's priorities, as the
// journal takes them (PRIORITY=4 for a warning).
enum class Severity : int { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

namespace log_internal {

// A Printf argument as it goes into the record: numbers as they are, anything else as
// its text with every hidden control escaped, line feeds included.
template <typename T>
decltype(auto) Escaped(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_arithmetic_v<D> && !std::is_same_v<D, char>) {
    return (value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return ShownText(std::string_view(value));
  } else {
    return ShownText(fmt::format("{}", value));
  }
}

// True when the first of the operands is a Severity (Println's own overload takes it).
template <typename... Args>
inline constexpr bool kLeadingSeverity = false;
template <typename First, typename... Rest>
inline constexpr bool kLeadingSeverity<First, Rest...> = std::is_same_v<First, Severity>;

template <typename... Args>
std::string VFormat(fmt::string_view format, const Args&... args) {
  return fmt::vformat(format, fmt::make_format_args(args...));
}

}  // namespace log_internal

// A message ready to be written: made by Logger::Format, or from outside text with every
// control but a final line feed escaped. Print and PrintTogether write it as it is.
class LogMessage {
 public:
  // `text` taken as outside text: everything but a final line feed escaped.
  static LogMessage Escape(std::string_view text);
  const std::string& text() const { return text_; }

 private:
  friend class Logger;
  explicit LogMessage(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Where finished records go. Write receives one whole record.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Write(std::string_view record) = 0;
  // The same record `count` times in a row.
  virtual void WriteRepeated(std::string_view record, size_t count) {
    for (size_t i = 0; i < count; ++i) Write(record);
  }
};

// Writes records to a file descriptor with one write(2) each; a record that cannot be
// written (full disk, closed descriptor) is dropped without notice.
class FdLogWriter final : public LogWriter {
 public:
  explicit FdLogWriter(int fd) : fd_(fd) {}
  void Write(std::string_view record) override;
  // With one write(2).
  void WriteRepeated(std::string_view record, size_t count) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sees the severity and the message of every record once it was written, the message as
// written (escaped) without the stamp (the service mirrors its records to the journal).
// Called under the logger's lock, so in record order; must not block and must not log.
class RecordObserver {
 public:
  virtual ~RecordObserver() = default;
  virtual void OnRecord(Severity severity, std::string_view message) = 0;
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

  // A message from a format with placeholders: the format's text as written (its line
  // feeds too), each argument that is not a number escaped whole. An argument of a type
  // other than a number or text is formatted with "{}" first, so its placeholder takes
  // only the format fields ({}) of a string.
  template <typename... Args>
  static LogMessage Format(fmt::format_string<Args...> format, const Args&... args) {
    return LogMessage(
        log_internal::VFormat(fmt::string_view(format), log_internal::Escaped(args)...));
  }

  // Each of the calls below writes at info; the same call with a severity in front
  // (logger.Printf(Severity::kWarning, "...", ...)) writes at that severity.

  // One record holding `message`, escaped except for a final line feed.
  void Print(std::string_view message) { Print(Severity::kInfo, message); }
  void Print(const LogMessage& message) { Print(Severity::kInfo, message); }
  void Print(Severity severity, std::string_view message) {
    Print(severity, LogMessage::Escape(message));
  }
  void Print(Severity severity, const LogMessage& message);

  // Two records of one severity, the second right after the first: no record of another
  // task comes between them.
  void PrintTogether(std::string_view first, std::string_view second) {
    PrintTogether(Severity::kInfo, first, second);
  }
  void PrintTogether(const LogMessage& first, const LogMessage& second) {
    PrintTogether(Severity::kInfo, first, second);
  }
  void PrintTogether(Severity severity, std::string_view first, std::string_view second) {
    PrintTogether(severity, LogMessage::Escape(first), LogMessage::Escape(second));
  }
  void PrintTogether(Severity severity, const LogMessage& first, const LogMessage& second);

  // `count` records holding the same message, one after the other, with one write: a
  // burst of them costs the other tasks one wait for the logger's lock, not `count`.
  void PrintRepeated(Severity severity, std::string_view message, size_t count);

  // One record from a format with placeholders, as Format makes it.
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, const Args&... args) {
    Print(Severity::kInfo, Format(format, args...));
  }
  template <typename... Args>
  void Printf(Severity severity, fmt::format_string<Args...> format, const Args&... args) {
    Print(severity, Format(format, args...));
  }

  // One record of operands joined by single spaces, ending with a line feed; each operand
  // that is not a number escaped whole.
  template <typename... Args>
  requires(!log_internal::kLeadingSeverity<Args...>) void Println(const Args&... operands) {
    Println(Severity::kInfo, operands...);
  }
  template <typename... Args>
  void Println(Severity severity, const Args&... operands) {
    std::string message;
    bool first = true;
    ((message.append(first ? "" : " "),
      message.append(fmt::format("{}", log_internal::Escaped(operands))), first = false),
     ...);
    message.push_back('\n');
    Print(severity, LogMessage(std::move(message)));
  }

  // Writes the record at error and ends the process at once with status 1, without
  // clean-up.
  [[noreturn]] void Fatal(std::string_view message);

 private:
  std::string Assemble(std::string_view message) const;

  const Clock& clock_;
  Mutex mu_;
  LogWriter* writer_ MW_GUARDED_BY(mu_);
  std::unique_ptr<FdLogWriter> file_writer_ MW_GUARDED_BY(mu_);  // set by OpenFile
  RecordObserver* observer_ MW_GUARDED_BY(mu_) = nullptr;
};

}  // namespace mw
