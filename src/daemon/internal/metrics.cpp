/*
 * Records each evaluation's latency into a per-decision histogram and its decision into a per-rule
 * count, and turns copies of both into the eval_observability JSON. Daemon::observeEval feeds both
 * from one wire::EvalResult; readers take snapshots under each statistic's own lock and build the
 * JSON outside it. Rule ids beyond a fixed cap fold into one shared entry so the map stops
 * growing.
 */
#include "daemon/internal/metrics.h"

#include <nlohmann/json.hpp>

#include "daemon/internal/daemon_impl.h"
#include "wire/wire.h"

namespace orv::daemon::detail {

size_t latencyBucket(double ms) {
  if (!(ms > 0)) ms = 0;  // negative (and NaN) latencies count as 0
  // Bounds are ascending, so the first one at or above ms wins: 1.5 ms gives index 3 (bound 2),
  // exactly 1 ms gives index 2, and 2000 ms gives the overflow index 12.
  for (size_t i = 0; i < kEvalLatencyBoundsMs.size(); ++i) {
    if (kEvalLatencyBoundsMs[i] >= ms) return i;
  }
  return kEvalLatencyBoundsMs.size();
}

void evalLatencyHistogram::observe(std::string_view decision, double ms) {
  // Clamped here as well, so SumMs adds 0 and never a negative or NaN value.
  if (!(ms > 0)) ms = 0;
  const size_t bucket = latencyBucket(ms);
  std::lock_guard l(mu_);
  auto it = byDecision_.find(decision);
  // The first latency of a decision creates its entry, so only decisions ever seen appear.
  if (it == byDecision_.end()) it = byDecision_.emplace(std::string(decision), latencyDecisionSnapshot{}).first;
  latencyDecisionSnapshot& acc = it->second;
  ++acc.Count;
  acc.SumMs += ms;
  ++acc.Buckets[bucket];
}

std::map<std::string, latencyDecisionSnapshot> evalLatencyHistogram::snapshot() const {
  std::lock_guard l(mu_);
  return {byDecision_.begin(), byDecision_.end()};
}

void ruleOutcomeCounter::observe(std::string_view ruleID, std::string_view decision) {
  if (ruleID.empty()) return;
  std::lock_guard l(mu_);
  auto it = counts_.find(ruleID);
  if (it == counts_.end()) {
    // Once 256 distinct ids are tracked, every new id counts under kOtherRuleID; ids already
    // tracked keep their own entry.
    if (ruleID != kOtherRuleID && realCount_ >= kMaxTrackedRuleIDs) {
      ruleID = kOtherRuleID;
      it = counts_.find(ruleID);
    }
    if (it == counts_.end()) {
      it = counts_.emplace(std::string(ruleID), std::map<std::string, uint64_t, std::less<>>{}).first;
      // The shared entry does not count toward the cap, so it is created even when the cap is
      // full.
      if (ruleID != kOtherRuleID) ++realCount_;
    }
  }
  auto& perDecision = it->second;
  auto d = perDecision.find(decision);
  if (d == perDecision.end()) d = perDecision.emplace(std::string(decision), 0).first;
  ++d->second;
}

ruleOutcomeSnapshot ruleOutcomeCounter::snapshot() const {
  std::lock_guard l(mu_);
  ruleOutcomeSnapshot out;
  // Copies into maps with the default comparator, detaching the snapshot from the lock.
  for (const auto& [rule, decisions] : counts_) out[rule] = {decisions.begin(), decisions.end()};
  return out;
}

base::json::Json evalObservabilityJSON(const evalLatencyHistogram& hist,
                                       const ruleOutcomeCounter& outcomes) {
  // Copies first: the JSON is built without holding either lock.
  const auto latency = hist.snapshot();
  const auto rules = outcomes.snapshot();

  base::json::Json out = base::json::Json::object();
  out["ok"] = true;
  base::json::Json bounds = base::json::Json::array();
  for (double b : kEvalLatencyBoundsMs) bounds.push_back(b);
  out["eval_latency_bounds_ms"] = std::move(bounds);

  base::json::Json byDecision = base::json::Json::object();
  for (const auto& [decision, s] : latency) {
    base::json::Json buckets = base::json::Json::array();
    // Counts are written as signed 64-bit JSON integers.
    for (uint64_t n : s.Buckets) buckets.push_back(int64_t(n));
    byDecision[decision] = {{"count", int64_t(s.Count)}, {"sum_ms", s.SumMs}, {"bucket_counts", std::move(buckets)}};
  }
  out["eval_latency_by_decision"] = std::move(byDecision);

  base::json::Json ruleOutcomes = base::json::Json::object();
  for (const auto& [rule, decisions] : rules) {
    base::json::Json perDecision = base::json::Json::object();
    for (const auto& [decision, n] : decisions) perDecision[decision] = int64_t(n);
    ruleOutcomes[rule] = std::move(perDecision);
  }
  out["rule_outcomes"] = std::move(ruleOutcomes);
  return out;
}

base::json::Json Daemon::evalObservabilityJSON() const {
  return detail::evalObservabilityJSON(latencyHist_, ruleOutcomes_);
}

AuditCounters Daemon::auditCounters() const {
  // Without an audit writer the counters are all zero.
  return audit_ ? audit_->Counters() : AuditCounters{};
}

void Daemon::observeEval(const wire::EvalResult& result) {
  // Nanoseconds to milliseconds: 1,500,000 ns becomes 1.5 ms.
  latencyHist_.observe(result.Decision, double(result.DurationNs) / 1e6);
  ruleOutcomes_.observe(result.RuleID, result.Decision);
}

}  // namespace orv::daemon::detail
