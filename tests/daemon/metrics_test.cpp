// Evaluation statistics: the latency buckets, the per-rule outcome counter
// with its cap, and the "eval_observability" and "metrics" answers.
#include "daemon/internal/metrics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "daemon_testutil.h"

namespace orv::daemon {
namespace {

using detail::latencyBucket;
using testutil::FakeEngine;
using testutil::MakeRule;
using testutil::TestDeps;

// Each bound is inclusive: a latency equal to a bound lands in that bound's bucket (0.25 → 0, 1 →
// 2, 100 → 8, 1000 → 11). Anything above the last bound of 1000 ms lands in overflow bucket 12,
// and zero or negative latencies land in bucket 0.
TEST(LatencyBucket, Bounds) {
  struct {
    double ms;
    size_t bucket;
  } cases[] = {
      {0, 0},     {-3, 0},     {0.25, 0},   {0.2501, 1}, {0.5, 1},     {1, 2},
      {99.9, 8},  {100, 8},    {1000, 11},  {1000.1, 12}, {1e9, 12},
  };
  for (const auto& c : cases) EXPECT_EQ(latencyBucket(c.ms), c.bucket) << c.ms;
}

// Tracing the bounds: 0.1 ms goes to bucket 0, and 3 ms goes to bucket 4 because 2 < 3 ≤ 5. The
// sum for allow is 0.1 + 3 = 3.1, and the two decisions give two snapshot entries.
TEST(EvalLatencyHistogram, PerDecision) {
  detail::evalLatencyHistogram h;
  h.observe("allow", 0.1);
  h.observe("allow", 3);
  h.observe("block", -1);
  const auto s = h.snapshot();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.at("allow").Count, 2u);
  EXPECT_DOUBLE_EQ(s.at("allow").SumMs, 3.1);
  EXPECT_EQ(s.at("allow").Buckets[0], 1u);
  EXPECT_EQ(s.at("allow").Buckets[4], 1u);
  EXPECT_DOUBLE_EQ(s.at("block").SumMs, 0);  // a negative latency counts as 0
}

// Once kMaxTrackedRuleIDs distinct ids are held, each new id is counted under "__other__". Ids
// already held keep counting on their own entry. The snapshot therefore has the cap plus one
// entry.
TEST(RuleOutcomeCounter, CapsTrackedRulesUnderOther) {
  detail::ruleOutcomeCounter c;
  for (size_t i = 0; i < detail::kMaxTrackedRuleIDs; ++i) c.observe("r" + std::to_string(i), "block");
  c.observe("late", "log");
  c.observe("later", "log");
  c.observe("r0", "ask");  // the first ones keep their own entries
  c.observe("", "allow");  // no rule: not counted
  const auto s = c.snapshot();
  EXPECT_EQ(s.size(), detail::kMaxTrackedRuleIDs + 1);
  EXPECT_FALSE(s.contains("late"));
  EXPECT_EQ(s.at("__other__").at("log"), 2u);
  EXPECT_EQ(s.at("r0").at("block"), 1u);
  EXPECT_EQ(s.at("r0").at("ask"), 1u);
}

// It runs without a fake clock, since nothing here depends on the reload gate.
class MetricsTest : public ::testing::Test {
 protected:
  void Open() {
    d_ = std::make_unique<detail::Daemon>(TestDeps(engine_));
    ASSERT_TRUE(d_->openStoreAndLoad());
  }
  base::json::OrderedJson Answer(const std::string& line) {
    return testutil::AnswerJSON(*d_, line);
  }
  testutil::DaemonEnv env_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::unique_ptr<detail::Daemon> d_;
};

TEST_F(MetricsTest, ObservabilityAnswer) {
  env_.Upsert(MakeRule("r1", "Bash", "block"));
  Open();
  // The whole string is compared, so key order and number formatting are part of the contract. A
  // trailing newline on the request is still answered.
  const std::string empty = d_->answerFor("{\"__cmd\":\"eval_observability\"}\n");
  EXPECT_EQ(empty,
            R"({"eval_latency_bounds_ms":[0.25,0.5,1,2,5,10,25,50,100,250,500,1000],)"
            R"("eval_latency_by_decision":{},"ok":true,"rule_outcomes":{}})");

  Answer(R"({"tool":"Bash"})");
  Answer(R"({"tool":"Bash"})");
  // Read matches no rule and is answered allow. It is counted in the allow histogram, but an empty
  // rule id adds nothing to rule_outcomes.
  Answer(R"({"tool":"Read"})");  // no rule: in the histogram only
  auto v = Answer(R"({"__cmd":"eval_observability"})");
  EXPECT_EQ(v["eval_latency_by_decision"]["block"]["count"], 2);
  // The 13 buckets are the twelve bounds plus the overflow bucket.
  EXPECT_EQ(v["eval_latency_by_decision"]["block"]["bucket_counts"].size(), 13u);
  EXPECT_EQ(v["eval_latency_by_decision"]["allow"]["count"], 1);
  EXPECT_TRUE(v["eval_latency_by_decision"]["allow"]["sum_ms"].is_number());
  EXPECT_EQ(v["rule_outcomes"].dump(), R"({"r1":{"block":2}})");
}

// The budget refusal of Write and the empty tool name are both answered before the engine runs.
// Neither adds a latency observation, so the histogram stays empty.
TEST_F(MetricsTest, RefusalsBeforeTheEvaluationAreNotObserved) {
  Deps deps = TestDeps(engine_);
  deps.check_write = [](std::string_view tool, std::string_view) {
    return BudgetVerdict{tool == "Write", "too large"};
  };
  d_ = std::make_unique<detail::Daemon>(std::move(deps));
  ASSERT_TRUE(d_->openStoreAndLoad());
  Answer(R"({"tool":"Write"})");
  Answer(R"({"tool":""})");
  EXPECT_EQ(Answer(R"({"__cmd":"eval_observability"})")["eval_latency_by_decision"].size(), 0u);
}

// A fresh daemon that has answered no evaluations reports every counter as zero.
TEST_F(MetricsTest, MetricsAnswerCarriesTheAuditCounters) {
  Open();
  auto v = Answer(R"({"__cmd":"metrics"})");
  EXPECT_EQ(v["audit_overflow"], 0);
  EXPECT_EQ(v["audit_lost"], 0);
  EXPECT_EQ(v["evals"], 0);
}

}  // namespace
}  // namespace orv::daemon
