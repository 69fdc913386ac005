// Which direct-SMTP attempts become findings.
//
// One connection attempt (account, source address and port, destination address) gives
// one finding: further SYNs of it (retransmissions, the same SYN seen on a second
// interface) are repeats as long as they come within 60 s of the attempt's previous SYN,
// so a retransmission series that the kernel stretches over two minutes stays one
// attempt. An account gets at most 20 findings in a minute, counted from its first
// finding of that minute; its further attempts in that minute are only counted, and the
// count is handed out once the minute has ended, for one summary record. Attempts are
// judged by the time of their SYN; one that is judged only after its minute's summary
// was taken is counted into a further summary of that minute.
//
// Memory is bounded: at most kMaxRemembered attempts are remembered (the oldest is
// forgotten first, so under a flood of more attempts than that in 60 s a late
// retransmission can count again), and per account at most kMaxDestinations distinct
// destination addresses are told apart. Not thread-safe: the owner serialises calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"

namespace mw {

struct AttemptKey {
  int64_t uid = -1;
  std::array<uint8_t, 16> src{};
  uint16_t src_port = 0;
  std::array<uint8_t, 16> dst{};
  // The socket's cookie where the connect call itself was seen (each call is an attempt
  // of its own, before a source port is chosen); 0 for captured SYNs.
  uint64_t socket = 0;
  bool operator==(const AttemptKey&) const = default;
};

struct AttemptKeyHash {
  size_t operator()(const AttemptKey& k) const;
  size_t operator()(const std::array<uint8_t, 16>& addr) const;
};

enum class AttemptVerdict { kFinding, kRepeat, kCounted };

// The attempts of one account counted, not reported, in one minute.
struct FloodSummary {
  int64_t uid = -1;
  uint64_t attempts = 0;
  uint64_t destinations = 0;  // distinct destination addresses, at most kMaxDestinations
  bool destinations_capped = false;
  bool operator==(const FloodSummary&) const = default;
};

class AttemptLedger {
 public:
  static constexpr std::chrono::seconds kRepeatWindow{60};
  static constexpr std::chrono::seconds kFloodWindow{60};
  static constexpr int kFindingsPerWindow = 20;
  static constexpr size_t kMaxRemembered = 32768;
  static constexpr size_t kMaxDestinations = 4096;

  AttemptVerdict Admit(const AttemptKey& key, MonoTime now);

  // The summaries of every minute that has ended by `now` with counted attempts, oldest
  // first; forgets those minutes.
  std::vector<FloodSummary> TakeEnded(MonoTime now);
  // When the next minute with counted attempts ends; nullopt when there is none.
  std::optional<MonoTime> NextEnd() const;

  size_t remembered() const { return last_seen_.size(); }

 private:
  struct Window {
    MonoTime start;
    int findings = 0;
    uint64_t counted = 0;
    std::unordered_set<std::array<uint8_t, 16>, AttemptKeyHash> destinations;
    bool capped = false;
  };

  void Forget(MonoTime now);
  void CloseWindow(int64_t uid, Window& w);

  std::unordered_map<AttemptKey, MonoTime, AttemptKeyHash> last_seen_;
  // Every (time, key) stored in last_seen_, oldest first; entries that a later SYN of
  // the same attempt has superseded are skipped when they come up.
  std::deque<std::pair<MonoTime, AttemptKey>> order_;
  std::unordered_map<int64_t, Window> windows_;
  std::vector<std::pair<MonoTime, FloodSummary>> ended_;  // by end time
};

}  // namespace mw
