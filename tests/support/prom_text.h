// A strict reader of Prometheus's text exposition format (0.0.4), for tests that scrape
// the metrics listener: every line is checked, and the samples are read back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mw::testing {

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;  // values unescaped
  double value = 0;
};

struct PromExposition {
  std::map<std::string, std::string> types;  // family -> counter, gauge, ...
  std::map<std::string, std::string> helps;  // family -> help text (unescaped)
  std::vector<PromSample> samples;
  std::vector<std::string> errors;  // "line N: what is wrong"; empty when all is well

  // The value of the one sample with this name and these labels (exactly), if any.
  std::optional<double> Value(std::string_view name,
                              const std::map<std::string, std::string>& labels = {}) const;
  // The sum of every sample of `name` whose labels include `labels`.
  double Sum(std::string_view name, const std::map<std::string, std::string>& labels = {}) const;
};

// Checks: the line grammar (names, label names, escapes, numbers), the text ending in a
// line feed, TYPE and HELP at most once per family and before its samples, a family's
// samples together, no series twice, counters named *_total.
PromExposition ParsePromText(std::string_view text);

}  // namespace mw::testing
