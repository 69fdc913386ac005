// What the running service publishes about itself for `mailwarden status`: the runtime
// directory, the instance lock and the state file in it, and the state's JSON form.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "log/logger.h"
#include "platform/clock.h"

namespace mw {

inline constexpr std::string_view kRunDir = "/run/mailwarden";
inline constexpr std::string_view kInstanceLockPath = "/run/mailwarden/mailwarden.lock";
inline constexpr std::string_view kStatePath = "/run/mailwarden/state.json";

struct ServiceState {
  int64_t pid = 0;
  std::string started;                 // local time of the start, "YYYY-MM-DD HH:MM:SS"
  std::string logPath;                 // the Exim log followed; empty before it was found
  int64_t offset = 0;                  // where the next read of it begins
  int64_t senders = 0;                 // senders counted in the sender table
  int64_t messages = 0;                // messages in the transaction table
  std::string lastFinding;             // local time of the latest finding; empty: none yet
  int64_t findings = 0;                // findings since the start
  int64_t hourlyThreshold = 0;         // in force now
  int64_t minuteThreshold = 0;         // in force now
  bool packetMonitor = false;          // "libpcap" was "enable" at the start
  std::vector<std::string> capturing;  // interfaces whose packet socket is open

  bool operator==(const ServiceState&) const = default;
};

std::string EncodeServiceState(const ServiceState& state);
Result<ServiceState> DecodeServiceState(std::string_view text);

// Writes the state file once a second at most, and only when the state changed. Runs on
// a thread of its own (Run); `collect` gathers the state and may be called from there
// only.
class StatePublisher {
 public:
  StatePublisher(Clock& clock, Logger& logger, std::function<ServiceState()> collect,
                 std::string path = std::string(kStatePath));

  // Publishes now and then every second while `keep_going` gives true.
  void Run(const std::function<bool()>& keep_going);
  // One round: collects and writes when changed. Returns whether it wrote.
  bool PublishOnce();
  // Called with each state that was written (the service passes it on to systemd).
  void SetOnWrite(std::function<void(const ServiceState&)> on_write) {
    on_write_ = std::move(on_write);
  }

 private:
  Clock& clock_;
  Logger& logger_;
  std::function<ServiceState()> collect_;
  std::function<void(const ServiceState&)> on_write_;
  std::string path_;
  ServiceState last_;
  bool written_ = false;
  bool error_recorded_ = false;
};

}  // namespace mw
