// Where findings go. The event store implements it; tests record the calls.
#pragma once

#include <string>

#include "finding/finding.h"

namespace mw {

class FindingSink {
 public:
  virtual ~FindingSink() = default;
  // Stores one finding; sets the current report interval to its timeinterval first.
  // Every outcome is reported in the service log. Safe to call from any thread.
  virtual void SaveDB(const Finding& finding) = 0;
  // The same for a finding the caller has no further use for: a sink that keeps it takes
  // it without a copy (a finding can carry a thousand message IDs). The default copies.
  virtual void SaveDB(Finding&& finding) { SaveDB(static_cast<const Finding&>(finding)); }
  // The interval text of the most recent SaveDB call ("1 Hour" before the first).
  virtual std::string ReportInterval() const = 0;
};

}  // namespace mw
