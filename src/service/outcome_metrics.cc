/*
 * Adds the alert and action counts to a metrics page each time it is rendered. It keeps no counts
 * itself: Collect reads them from the alert service and the action worker, held by reference, so
 * both must outlive this object.
 */
#include "service/outcome_metrics.h"

#include <string>

namespace mw {

void OutcomeMetrics::Collect(MetricsText& out) const {
  static const std::string kChannels[] = {"email", "webhook", "command"};
  out.Family("mailwarden_alerts_sent_total", "counter", "Alerts a channel accepted.");
  for (const std::string& channel : kChannels) {
    // A null result means no sample for that channel, while the family's header is still written.
    if (const AlertStats* stats = alerts_.Stats(channel)) {
      // Relaxed loads suffice because each counter is reported alone; sent and failed need not
      // belong to the same instant.
      out.Sample("mailwarden_alerts_sent_total", {{"channel", channel}},
                 stats->sent.load(std::memory_order_relaxed));
    }
  }
  out.Family("mailwarden_alerts_failed_total", "counter", "Alert delivery attempts that failed.");
  for (const std::string& channel : kChannels) {
    if (const AlertStats* stats = alerts_.Stats(channel)) {
      out.Sample("mailwarden_alerts_failed_total", {{"channel", channel}},
                 stats->failed.load(std::memory_order_relaxed));
    }
  }
  // Fetched once, so the five samples below come from one result.
  const ActionCounts counts = actions_.Counts();
  out.Family("mailwarden_actions_total", "counter",
             "Actions on findings' senders: held, command (exit 0), dry_run, failed, skipped.");
  const std::pair<std::string_view, int64_t> actions[] = {{"held", counts.held},
                                                          {"command", counts.commands},
                                                          {"dry_run", counts.dryRuns},
                                                          {"failed", counts.failed},
                                                          {"skipped", counts.skipped}};
  for (const auto& [label, value] : actions) {
    out.Sample("mailwarden_actions_total", {{"action", label}}, value);
  }
}

}  // namespace mw
