// systemd seams: readiness and status for the service manager (sd_notify(3)'s protocol), and
// records for the journal in its native protocol.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mw {

// Tells the service manager about the service's state ("READY=1", "STATUS=...",
// "RELOADING=1", "STOPPING=1"). Does nothing when the service was not started by one
// (no NOTIFY_SOCKET).
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual void Notify(std::string_view state) = 0;
};

class SystemdServiceManager final : public ServiceManager {
 public:
  void Notify(std::string_view state) override;
};

// True when this process was started by systemd as (part of) a unit: systemd sets
// INVOCATION_ID for every process it starts.
bool StartedAsSystemdUnit();

using JournalFields = std::vector<std::pair<std::string, std::string>>;

// One journal entry per Send, as structured fields (MESSAGE=, PRIORITY=, ...).
class Journal {
 public:
  virtual ~Journal() = default;
  virtual void Send(const JournalFields& fields) = 0;
};

// Writes entries to journald's native socket with a non-blocking datagram socket: an
// entry that journald cannot take at once (its queue full, journald stopped, no
// journal on this machine) is dropped, so a stalled journal never holds up the service.
// sd_journal_send would wait instead.
class NativeJournal final : public Journal {
 public:
  // `socket_path` is journald's socket; entries go nowhere when it does not exist.
  explicit NativeJournal(std::string socket_path = "/run/systemd/journal/socket");
  ~NativeJournal() override;
  NativeJournal(const NativeJournal&) = delete;
  NativeJournal& operator=(const NativeJournal&) = delete;

  void Send(const JournalFields& fields) override;
  // True when journald's socket was there when the journal was opened.
  bool available() const { return fd_ >= 0; }

 private:
  std::string socket_path_;
  int fd_ = -1;
};

// The native protocol's datagram for one entry: "KEY=value\n" for a value without a line
// feed, else "KEY\n" + 64-bit little-endian length + value + "\n".
std::string EncodeJournalEntry(const JournalFields& fields);

}  // namespace mw
