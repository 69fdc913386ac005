// A Logger whose records are kept in memory, for tests that check log texts.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"
#include "support/fake_clock.h"

namespace mw::testing {

class CapturingWriter final : public LogWriter {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.emplace_back(record);
  }
  std::vector<std::string> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

// Owns a fake clock, a capturing writer and a logger on them. Messages() strips the
// 20-byte "YYYY/MM/DD HH:MM:SS " prefix of each record.
class CapturedLog {
 public:
  CapturedLog() : logger(clock, writer) {}

  std::vector<std::string> Records() const { return writer.records(); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& r : writer.records()) out.push_back(r.size() >= 20 ? r.substr(20) : r);
    return out;
  }

  FakeClock clock;
  CapturingWriter writer;
  Logger logger;
};

}  // namespace mw::testing
