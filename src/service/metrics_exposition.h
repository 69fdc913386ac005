// The service's counters in Prometheus's text exposition format (version 0.0.4), written
// by hand: a few families of counters and one gauge need no client library.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/metrics.h"
#include "finding/finding.h"

namespace mw {

// The value of the class label for a finding's kind: authenticated, local_script,
// local_relay, direct_smtp.
std::string_view FindingClassName(FindingKind kind);

// A label value or HELP text as the format wants it: a backslash, a line feed (and in a
// label value a double quote) escaped with a backslash.
std::string EscapeLabelValue(std::string_view value);
std::string EscapeHelpText(std::string_view text);

// Builds one exposition: each family's HELP and TYPE lines, then its samples.
class MetricsText {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

  // `type` is "counter" or "gauge"; a counter's name ends in _total.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, uint64_t value);
  void Sample(std::string_view name, const Labels& labels, int64_t value);
  // A family of labeled counters: HELP, TYPE, then one sample per series (none before the
  // first Add; `always` are label values, of a single-label family, shown at 0 until then).
  void Counters(std::string_view name, std::string_view help, const LabeledCounter& counter,
                const std::vector<std::string_view>& always = {});

  const std::string& text() const { return out_; }

 private:
  void SampleStart(std::string_view name, const Labels& labels);
  std::string out_;
};

// Further families for the exposition, from code the wiring connects (the alerting and
// action code, for example).
class MetricsCollector {
 public:
  virtual ~MetricsCollector() = default;
  virtual void Collect(MetricsText& out) const = 0;
};

struct MetricsSources {
  const ServiceMetrics& metrics;
  // The Exim log's size minus the follower's offset; nullopt while no log is followed.
  std::function<std::optional<int64_t>()> followerLag{};
  std::vector<const MetricsCollector*> collectors{};
};

// The whole exposition: every family of the service, then the collectors' ones.
std::string RenderMetrics(const MetricsSources& sources);

}  // namespace mw
