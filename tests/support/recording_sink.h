// A FindingSink that keeps every finding it is given. Its report interval follows
// SaveDB like the event store's, and a test may set it.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "finding/finding_sink.h"

namespace mw {

// Test failures show a finding column by column.
inline void PrintTo(const Finding& f, std::ostream* os) {
  *os << "{kind " << static_cast<int>(f.kind) << ", time \"" << f.time << "\", reference_id \""
      << f.reference_id << "\", source \"" << f.source << "\", sender \"" << f.sender
      << "\", cwd \"" << f.cwd << "\", authsender \"" << f.authsender << "\", timeinterval \""
      << f.timeinterval << "\", remarks \"" << f.remarks << "\", transaction_log \""
      << f.transaction_log << "\", account \"" << f.account << "\", uid "
      << (f.uid ? std::to_string(*f.uid) : std::string("none")) << "}";
}

}  // namespace mw

namespace mw::testing {

class RecordingSink final : public FindingSink {
 public:
  void SaveDB(const Finding& finding) override {
    std::lock_guard<std::mutex> lock(mu_);
    findings_.push_back(finding);
    interval_ = finding.timeinterval;
  }
  std::string ReportInterval() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return interval_;
  }
  void SetInterval(std::string interval) {
    std::lock_guard<std::mutex> lock(mu_);
    interval_ = std::move(interval);
  }
  std::vector<Finding> findings() const {
    std::lock_guard<std::mutex> lock(mu_);
    return findings_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return findings_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Finding> findings_;
  std::string interval_ = "1 Hour";
};

}  // namespace mw::testing
