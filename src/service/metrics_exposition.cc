/*
 * Builds one metrics page as a single growing string. RenderMetrics creates a fresh MetricsText
 * for each call, reads the service's counters into it and returns the text; nothing is kept
 * between two renders. Output order is call order: Family writes a header and the Sample calls
 * after it append below, so a family's samples must follow its own header before the next one
 * begins. Collectors append to the same buffer after the service's own families.
 */
#include "service/metrics_exposition.h"

#include <fmt/format.h>

namespace mw {
namespace {

// Works byte by byte on the input, so a backslash it adds is never escaped again. With quote set,
// a"b becomes a\"b; without it the quote passes unchanged. The reserved size is only a lower
// bound, since each escaped byte takes two.
std::string Escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view FindingClassName(FindingKind kind) {
  // A row of another program's is never counted here; its label stays "unknown".
  return kind == FindingKind::kOther ? std::string_view("unknown") : FindingKindName(kind);
}

std::string EscapeLabelValue(std::string_view value) { return Escape(value, true); }
std::string EscapeHelpText(std::string_view text) { return Escape(text, false); }

void MetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name,
                 EscapeHelpText(help), name, type);
}

// Leaves the line unfinished: the caller must add the space, the value and the line feed. Label
// names go out as they are, only values are escaped. Without labels no braces are written.
void MetricsText::SampleStart(std::string_view name, const Labels& labels) {
  out_.append(name);
  if (labels.empty()) return;
  out_ += '{';
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out_ += ',';
    fmt::format_to(std::back_inserter(out_), "{}=\"{}\"", labels[i].first,
                   EscapeLabelValue(labels[i].second));
  }
  out_ += '}';
}

// The signed and unsigned overloads make a plain literal 0 ambiguous, so callers pass an exactly
// typed value, as Counters does with uint64_t{0}.
void MetricsText::Sample(std::string_view name, const Labels& labels, uint64_t value) {
  SampleStart(name, labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void MetricsText::Sample(std::string_view name, const Labels& labels, int64_t value) {
  SampleStart(name, labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void MetricsText::Counters(std::string_view name, std::string_view help,
                           const LabeledCounter& counter,
                           const std::vector<std::string_view>& always) {
  Family(name, "counter", help);
  // One snapshot serves both loops. With a second one, a series first added in between could
  // appear twice, at 0 and with its count.
  const std::vector<LabeledCounter::Series> series = counter.Snapshot();
  const std::vector<std::string>& names = counter.LabelNames();
  for (std::string_view value : always) {
    bool seen = false;
    // Compares the first label value only. With `always` {"kernel", "queue"} and a single series
    // queue=3, the output is kernel 0, then queue 3.
    for (const LabeledCounter::Series& s : series) seen = seen || s.values[0] == value;
    if (!seen) Sample(name, {{names[0], value}}, uint64_t{0});
  }
  for (const LabeledCounter::Series& s : series) {
    Labels labels;
    // Names and values are paired by position, so each series needs a value for every label name.
    // The pairs are views into `names` and `series`, which both outlive the Sample call.
    for (size_t i = 0; i < names.size(); ++i) labels.emplace_back(names[i], s.values[i]);
    Sample(name, labels, s.value);
  }
}

std::string RenderMetrics(const MetricsSources& sources) {
  const ServiceMetrics& m = sources.metrics;
  MetricsText t;
  t.Family("mailwarden_log_lines_read_total", "counter",
           "Exim log lines read by the follower and handed to the parser.");
  t.Sample("mailwarden_log_lines_read_total", {}, m.linesRead.Value());
  t.Family("mailwarden_arrivals_total", "counter",
           "Arrivals counted in a sender's windows, by sender class.");
  t.Sample("mailwarden_arrivals_total", {{"class", "authenticated"}},
           m.arrivalsAuthenticated.Value());
  t.Sample("mailwarden_arrivals_total", {{"class", "local_script"}}, m.arrivalsLocalScript.Value());
  t.Sample("mailwarden_arrivals_total", {{"class", "local_relay"}}, m.arrivalsLocalRelay.Value());
  t.Counters("mailwarden_findings_total",
             "Findings made, by class and by the interval stored in the row.", m.findings);
  t.Family("mailwarden_database_errors_total", "counter",
           "Failed inserts of a finding into the event database (each attempt).");
  t.Sample("mailwarden_database_errors_total", {}, m.databaseErrors.Value());
  t.Family("mailwarden_follower_lag_bytes", "gauge",
           "Bytes of the followed Exim log not read yet (its size minus the read offset).");
  // An empty std::function would throw when called, so it counts as "no lag known". In that case
  // the family keeps its header but has no sample; a 0 would claim that the follower has caught
  // up.
  const std::optional<int64_t> lag =
      sources.followerLag ? sources.followerLag() : std::optional<int64_t>();
  if (lag) t.Sample("mailwarden_follower_lag_bytes", {}, *lag);
  t.Family("mailwarden_frames_captured_total", "counter",
           "Frames the packet monitor's kernel filter passed to a capture thread.");
  t.Sample("mailwarden_frames_captured_total", {}, m.framesCaptured.Value());
  t.Family("mailwarden_syns_inspected_total", "counter",
           "TCP SYNs to a watched port judged by the packet monitor.");
  t.Sample("mailwarden_syns_inspected_total", {}, m.synsInspected.Value());
  t.Counters("mailwarden_syns_dropped_total",
             "SYNs to a watched port dropped without inspection: queue (inspection queue "
             "full), kernel (capture socket's queue full).",
             m.synsDropped, {"kernel", "queue"});
  // The pointers are borrowed and dereferenced unchecked: each must be non-null and stay alive for
  // the whole render.
  for (const MetricsCollector* c : sources.collectors) c->Collect(t);
  return t.text();
}

}  // namespace mw
