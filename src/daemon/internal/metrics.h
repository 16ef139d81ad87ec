// The daemon's evaluation statistics since it started: a latency histogram
// per final decision and a count of decisions per matched rule, with the
// snapshots the control commands and debug resources read. Each statistic
// has its own mutex, held only for one update or one copy, so readers never
// hold up evaluations. Nothing is persisted.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orv::daemon::detail {

// Upper bounds of the latency buckets in milliseconds, ascending; one more
// bucket counts what lies above the last bound.
inline constexpr std::array<double, 12> kEvalLatencyBoundsMs = {
    0.25, 0.5, 1, 2, 5, 10, 25, 50, 100, 250, 500, 1000};
inline constexpr size_t kEvalLatencyBuckets = kEvalLatencyBoundsMs.size() + 1;

// Rule ids tracked under their own name; later ones count as kOtherRuleID.
inline constexpr size_t kMaxTrackedRuleIDs = 256;
inline constexpr std::string_view kOtherRuleID = "__other__";

struct latencyDecisionSnapshot {
  uint64_t Count = 0;
  double SumMs = 0;
  std::array<uint64_t, kEvalLatencyBuckets> Buckets{};

  bool operator==(const latencyDecisionSnapshot&) const = default;
};

// The bucket a latency falls in: the first bound at or above it, else the
// overflow bucket. A negative latency counts as 0.
size_t latencyBucket(double ms);

class evalLatencyHistogram {
 public:
  void observe(std::string_view decision, double ms);
  std::map<std::string, latencyDecisionSnapshot> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, latencyDecisionSnapshot, std::less<>> byDecision_;
};

// rule id -> decision -> count.
using ruleOutcomeSnapshot = std::map<std::string, std::map<std::string, uint64_t>>;

class ruleOutcomeCounter {
 public:
  // An empty rule id is not counted.
  void observe(std::string_view ruleID, std::string_view decision);
  ruleOutcomeSnapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, uint64_t, std::less<>>, std::less<>> counts_;
  size_t realCount_ = 0;  // distinct rule ids tracked under their own name
};

// The "eval_observability" answer: {"ok", "eval_latency_bounds_ms",
// "eval_latency_by_decision", "rule_outcomes"}, keys sorted when written.
base::json::Json evalObservabilityJSON(const evalLatencyHistogram& hist,
                                       const ruleOutcomeCounter& outcomes);

}  // namespace orv::daemon::detail
