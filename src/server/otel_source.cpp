/*
 * Builds the exporter's metrics snapshot. otelSnapshot copies the headline counters from the
 * Store's latest daemon metrics. When queryDaemonEvalObservability returns a reply,
 * otelEvalObservability adds the latency bounds, the per-decision histograms and the rule outcome
 * counts. Values are read leniently: a missing or non-number value reads as 0, and counts become
 * non-negative whole numbers.
 */
#include "server/otel_source.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "server/daemonlink.h"
#include "server/router.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

// A missing key and a value of another kind both give 0, so a malformed member never fails the
// snapshot.
double numberOr0(const OrderedJson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

// A list of numbers, or none when any element is not a number.
bool numbers(const OrderedJson& v, std::vector<double>* out) {
  // out is written only when every element is a number; for [1, "x"] it keeps its earlier
  // contents.
  if (!v.is_array()) return false;
  std::vector<double> list;
  for (const auto& e : v) {
    if (!e.is_number()) return false;
    list.push_back(e.get<double>());
  }
  *out = std::move(list);
  return true;
}

// A count as the daemon writes it: a whole, non-negative number.
uint64_t countOf(double v) {
  // Negative, zero, NaN and infinite values count as 0, and fractions truncate (3.7 gives 3).
  if (!std::isfinite(v) || v <= 0) return 0;
  // Values too large for uint64_t saturate instead of going through the cast.
  if (v >= 1.8446744073709552e19) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

}  // namespace

void otelEvalObservability(otel::Metrics& m, const OrderedJson& reply) {
  // The result is ignored, so a bounds list with a non-number element leaves LatencyBoundsMs as it
  // was.
  if (auto it = reply.find("eval_latency_bounds_ms"); it != reply.end()) {
    (void)numbers(*it, &m.LatencyBoundsMs);
  }
  if (auto it = reply.find("eval_latency_by_decision"); it != reply.end() && it->is_object()) {
    for (auto d = it->begin(); d != it->end(); ++d) {
      if (!d->is_object()) continue;
      otel::LatencyHistogram h;
      h.Count = static_cast<int64_t>(countOf(numberOr0(*d, "count")));
      h.SumMs = numberOr0(*d, "sum_ms");
      std::vector<double> buckets;
      // A bucket list holding any non-number element leaves the histogram with no buckets at all.
      if (auto b = d->find("bucket_counts"); b != d->end() && numbers(*b, &buckets)) {
        for (const double n : buckets) h.Buckets.push_back(countOf(n));
      }
      m.LatencyByDecision[d.key()] = std::move(h);
    }
  }
  if (auto it = reply.find("rule_outcomes"); it != reply.end() && it->is_object()) {
    for (auto r = it->begin(); r != it->end(); ++r) {
      if (!r->is_object()) continue;
      // The row is created even when the rule's object is empty, so that rule still appears with
      // no outcomes.
      auto& row = m.RuleOutcomes[r.key()];
      for (auto d = r->begin(); d != r->end(); ++d) {
        // Non-number outcome values are stored as 0, not skipped.
        row[d.key()] = d->is_number() ? static_cast<int64_t>(countOf(d->get<double>())) : 0;
      }
    }
  }
}

otel::Metrics otelSnapshot(Router& router) {
  otel::Metrics m;
  auto snap = router.store().DaemonMetrics();
  // Ok stays false and the daemon is not asked.
  if (!snap) return m;
  m.Ok = true;
  m.Version = snap->ORVVersion;
  m.UptimeMs = snap->UptimeMs;
  m.Evals = snap->EvalsTotal;
  m.Blocked = snap->Decisions.Block;
  m.Forced = snap->Decisions.Force;
  m.Native = snap->Native;
  m.Degraded = snap->Degraded;
  // When there is no reply, Ok stays true and the observability fields stay empty.
  if (auto reply = queryDaemonEvalObservability()) otelEvalObservability(m, *reply);
  return m;
}

}  // namespace orv::server
