/*
 * Publishes a snapshot of the running service as a JSON file and reads such a file back.
 * StatePublisher collects a state every second, compares it with the last one written and replaces
 * the file only when something changed. The encoder and decoder share key names by hand, so a key
 * must be changed in both. The publisher's remembered state has no lock, so PublishOnce must not
 * run on two threads at once.
 */
#include "service/service_state.h"

#include <nlohmann/json.hpp>

#include "platform/run_files.h"
#include "service/housekeeping.h"

namespace mw {

using json = nlohmann::json;

std::string EncodeServiceState(const ServiceState& s) {
  json j = {{"pid", s.pid},
            {"started", s.started},
            {"log_path", s.logPath},
            {"offset", s.offset},
            {"senders", s.senders},
            {"messages", s.messages},
            {"last_finding", s.lastFinding},
            {"findings", s.findings},
            {"hourly_threshold", s.hourlyThreshold},
            {"min_threshold", s.minuteThreshold},
            {"packet_monitor", s.packetMonitor},
            {"capturing", s.capturing}};
  // Texts from outside (a path) may hold invalid UTF-8: replace it rather than fail.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<ServiceState> DecodeServiceState(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is not an object either, so
  // the check below covers both cases.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Error("state file is not a JSON object");
  ServiceState s;
  // The field's type picks the accepted JSON type at compile time. A missing key or a wrong type
  // leaves the field at its default instead of failing the decode: "offset": "12" is ignored
  // because it is a string.
  auto get = [&](const char* key, auto& out) {
    auto it = j.find(key);
    if (it == j.end()) return;
    using T = std::decay_t<decltype(out)>;
    if constexpr (std::is_same_v<T, bool>) {
      if (it->is_boolean()) out = it->template get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (it->is_string()) out = it->template get<std::string>();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (!it->is_array()) return;
      for (const json& e : *it) {
        // Entries that are not strings are skipped and the rest kept.
        if (e.is_string()) out.push_back(e.get<std::string>());
      }
    } else {
      if (it->is_number_integer()) out = it->template get<int64_t>();
    }
  };
  get("pid", s.pid);
  get("started", s.started);
  get("log_path", s.logPath);
  get("offset", s.offset);
  get("senders", s.senders);
  get("messages", s.messages);
  get("last_finding", s.lastFinding);
  get("findings", s.findings);
  get("hourly_threshold", s.hourlyThreshold);
  get("min_threshold", s.minuteThreshold);
  get("packet_monitor", s.packetMonitor);
  get("capturing", s.capturing);
  return s;
}

StatePublisher::StatePublisher(Clock& clock, Logger& logger, std::function<ServiceState()> collect,
                               std::string path)
    : clock_(clock), logger_(logger), collect_(std::move(collect)), path_(std::move(path)) {}

bool StatePublisher::PublishOnce() {
  ServiceState now = collect_();
  // `written_` forces the first write even if the collected state equals a default one.
  if (written_ && now == last_) return false;
  Status s = WriteFileAtomically(path_, EncodeServiceState(now), 0644);
  if (!s.ok()) {
    // Said once: `status` then reports that no state is published.
    if (!error_recorded_)
      logger_.Printf(Severity::kWarning, "Cannot publish the service state: {}", s.error().text());
    error_recorded_ = true;
    // `last_` keeps its old value, so the same state is tried again on the next pass.
    return false;
  }
  // A success rearms the warning: a later failure is logged again.
  error_recorded_ = false;
  last_ = std::move(now);
  written_ = true;
  if (on_write_) on_write_(last_);
  return true;
}

// Publishes once before handing over to the periodic loop. If keep_going is false at entry,
// nothing is written.
void StatePublisher::Run(const std::function<bool()>& keep_going) {
  if (!keep_going()) return;
  PublishOnce();
  RunPeriodic(
      clock_, std::chrono::seconds(1), [this] { PublishOnce(); }, keep_going);
}

}  // namespace mw
