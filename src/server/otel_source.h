// What the metrics exporter sends, taken from the service's state: the
// metrics poller's latest daemon snapshot and the daemon's
// "eval_observability" answer (latency histograms per decision and rule
// outcomes). Safe from any thread: the snapshot is replaced atomically and
// the daemon is asked over a connection of its own.
#pragma once

#include "base/json.h"
#include "server/otel_exporter.h"

namespace orv::server {

class Router;

// Not Ok while the poller holds no snapshot (the daemon does not answer).
otel::Metrics otelSnapshot(Router& router);

// Fills the bounds, the histograms and the rule outcomes from the daemon's
// answer to "eval_observability"; a member of the wrong kind stays empty.
void otelEvalObservability(otel::Metrics& m, const base::json::OrderedJson& reply);

}  // namespace orv::server
