// The exposition the listener serves: valid line by line (read back with a strict parser),
// counters where they belong, label values escaped, the series of a family bounded, and
// the listener's answers by path and method.
#include "service/metrics_exposition.h"

#include <gtest/gtest.h>

#include "service/metrics_listener.h"
#include "support/prom_text.h"

namespace mw {
namespace {

using testing::ParsePromText;
using testing::PromExposition;

// Supplies a family from outside ServiceMetrics, to show that RenderMetrics appends what its
// collectors write and that their label values are escaped like the others.
class ExtraFamily final : public MetricsCollector {
 public:
  void Collect(MetricsText& out) const override {
    out.Family("mailwarden_extra_total", "counter", "An extra family.");
    out.Sample("mailwarden_extra_total", {{"kind", "x"}}, uint64_t{7});
    // A label value written by an admin (a channel's name, say): quote, backslash and line
    // feed must be escaped.
    out.Sample("mailwarden_extra_total", {{"kind", "hook \"a\"\\b\nc"}}, uint64_t{1});
  }
};

TEST(MetricsExpositionTest, EveryFamilyIsValidAndCarriesTheCounts) {
  ServiceMetrics m;
  m.linesRead.Add(12);
  m.arrivalsLocalScript.Add(3);
  m.findings.Add({"local_script", "10/m"});
  // The same label values as the line before, so both calls land in one series that reads 2, while
  // direct_smtp gets a series of its own.
  m.findings.Add({"local_script", "10/m"});
  m.findings.Add({"direct_smtp", "per attempt"});
  m.databaseErrors.Add();
  m.framesCaptured.Add(5);
  m.synsInspected.Add(4);
  m.synsDropped.Add({"queue"}, 2);
  // Passed below by address, so it has to stay alive while RenderMetrics runs.
  ExtraFamily extra;
  const std::string text =
      RenderMetrics(MetricsSources{.metrics = m,
                                   .followerLag = [] { return std::optional<int64_t>(42); },
                                   .collectors = {&extra}});

  const PromExposition e = ParsePromText(text);
  // The message after the assertion is evaluated only on failure, so errors[0] is not read when
  // the list is empty.
  ASSERT_TRUE(e.errors.empty()) << e.errors[0] << "\n" << text;
  EXPECT_EQ(e.Value("mailwarden_log_lines_read_total"), 12);
  EXPECT_EQ(e.Value("mailwarden_arrivals_total", {{"class", "local_script"}}), 3);
  // Nothing was added for this class, yet its sample is present with 0 instead of being absent.
  // The kernel drop reason below behaves the same way.
  EXPECT_EQ(e.Value("mailwarden_arrivals_total", {{"class", "authenticated"}}), 0);
  EXPECT_EQ(e.Value("mailwarden_findings_total", {{"class", "local_script"}, {"interval", "10/m"}}),
            2);
  EXPECT_EQ(
      e.Value("mailwarden_findings_total", {{"class", "direct_smtp"}, {"interval", "per attempt"}}),
      1);
  EXPECT_EQ(e.Value("mailwarden_database_errors_total"), 1);
  EXPECT_EQ(e.Value("mailwarden_follower_lag_bytes"), 42);
  EXPECT_EQ(e.types.at("mailwarden_follower_lag_bytes"), "gauge");
  EXPECT_EQ(e.Value("mailwarden_frames_captured_total"), 5);
  EXPECT_EQ(e.Value("mailwarden_syns_inspected_total"), 4);
  EXPECT_EQ(e.Value("mailwarden_syns_dropped_total", {{"reason", "queue"}}), 2);
  EXPECT_EQ(e.Value("mailwarden_syns_dropped_total", {{"reason", "kernel"}}), 0);
  EXPECT_EQ(e.Value("mailwarden_extra_total", {{"kind", "x"}}), 7);
  // The lookup uses the raw quote, backslash and line feed, so it succeeds only if the renderer's
  // escaping is undone exactly by the parser.
  EXPECT_EQ(e.Value("mailwarden_extra_total", {{"kind", "hook \"a\"\\b\nc"}}), 1);
  for (const auto& [family, type] : e.types) {
    EXPECT_TRUE(family.starts_with("mailwarden_")) << family;
    EXPECT_TRUE(e.helps.contains(family)) << family;
  }
}

// An empty lag means there is no value to report: the family is still declared with its type, but
// no sample is written, so a reader cannot mistake it for a lag of 0.
TEST(MetricsExpositionTest, NoLogFollowedGivesTheGaugeWithoutASample) {
  ServiceMetrics m;
  const PromExposition e = ParsePromText(
      RenderMetrics(MetricsSources{.metrics = m, .followerLag = [] { return std::nullopt; }}));
  ASSERT_TRUE(e.errors.empty()) << e.errors[0];
  EXPECT_TRUE(e.types.contains("mailwarden_follower_lag_bytes"));
  EXPECT_FALSE(e.Value("mailwarden_follower_lag_bytes").has_value());
}

TEST(MetricsExpositionTest, LabelValuesFromOutsideCannotGrowAFamilyWithoutBound) {
  LabeledCounter c{"channel"};
  // The first kMaxSeries names each get their own series. The 50 names after that are new when the
  // limit is already reached, so they are all counted under "other".
  for (size_t i = 0; i < LabeledCounter::kMaxSeries + 50; ++i) c.Add({"ch" + std::to_string(i)});
  c.Add({"ch0"});  // an existing series still counts for itself
  const auto series = c.Snapshot();
  // The extra one is the shared "other" series, which comes on top of the limit.
  EXPECT_EQ(series.size(), LabeledCounter::kMaxSeries + 1);
  uint64_t other = 0, ch0 = 0;
  for (const auto& s : series) {
    if (s.values[0] == "other") other = s.value;
    if (s.values[0] == "ch0") ch0 = s.value;
  }
  EXPECT_EQ(other, 50u);
  // One from the loop, where ch0 came first and got its own series, and one from the call after
  // the limit was reached.
  EXPECT_EQ(ch0, 2u);
}

// The path is judged before the method: DELETE on /other gives 404, and only a known path with a
// method other than GET gives 405. A query string does not affect the match, but a trailing slash
// or different letter case does.
TEST(MetricsListenerTest, OnlyGetOfMetricsIsServed) {
  ServiceMetrics m;
  m.linesRead.Add(3);
  // No lag function and no collectors are set, and the page must still render without them.
  const MetricsSources sources{.metrics = m};
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/metrics", 200},  {"GET", "/metrics?name[]=x", 200}, {"GET", "/", 404},
      {"GET", "/metrics/", 404}, {"GET", "/Metrics", 404},          {"POST", "/metrics", 405},
      {"HEAD", "/metrics", 405}, {"DELETE", "/other", 404},
  };
  for (const Case& c : cases) {
    const HttpResponse r = MetricsHttpResponse(HttpRequestHead{c.method, c.target}, sources);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (r.status == 200) {
      EXPECT_EQ(r.contentType, kMetricsContentType);
      EXPECT_NE(r.body.find("mailwarden_log_lines_read_total 3\n"), std::string::npos);
    } else {
      EXPECT_EQ(r.body.find("mailwarden_"), std::string::npos);
    }
    // The flag is expected with 405 alone, not with 404.
    EXPECT_EQ(r.allowGetOnly, r.status == 405);
  }
}

}  // namespace
}  // namespace mw
