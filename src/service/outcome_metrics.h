// The alerts' and actions' families of the metrics exposition:
//
//   mailwarden_alerts_sent_total{channel="webhook"}    alerts a channel accepted
//   mailwarden_alerts_failed_total{channel="webhook"}  delivery attempts that failed
//   mailwarden_actions_total{action="held"}            actions taken on findings' senders
//
// A channel appears once alerts run with it configured; every action label is shown,
// at 0 until its first count.
#pragma once

#include "actions/action_worker.h"
#include "alerts/alert_service.h"
#include "service/metrics_exposition.h"

namespace mw {

class OutcomeMetrics final : public MetricsCollector {
 public:
  OutcomeMetrics(const AlertService& alerts, const ActionWorker& actions)
      : alerts_(alerts), actions_(actions) {}
  void Collect(MetricsText& out) const override;

 private:
  const AlertService& alerts_;
  const ActionWorker& actions_;
};

}  // namespace mw
