// The tokenomics proof: are the token-saving rules in force on this host?
// A fixed catalog of sample tool calls is evaluated in process against the
// store's rules and the governance posture, each technique's rule is looked
// up in the last day of the audit log, and each AI client's recent calls and
// hook wiring are reported; together they give a verdict. The catalog and
// the harness list are constants; a build reads the store and asks the
// daemon, keeps nothing, and is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "db/rule.h"

namespace orv::base {
class Cancellation;
}

namespace orv::server {

class Router;

inline constexpr int64_t kTokenomicsWindowSec = 86'400;
inline constexpr int64_t kTokenomicsCacheSec = 10;

struct tokenomicsTechniqueRow {
  std::string_view id;
  std::string_view label;
  std::string_view ruleId;    // the rule expected to decide the call
  std::string_view expected;  // the decision as written ("deny" included)
  std::string_view tool;
  std::vector<std::pair<std::string_view, std::string_view>> input;  // string members
  bool advisory = false;      // reported, never held against the verdict
};

// The 16 techniques in their fixed order.
const std::vector<tokenomicsTechniqueRow>& tokenomicsTechniques();
// The AI clients of the harness-parity catalog, in its order.
const std::vector<std::string_view>& tokenomicsHarnesses();
// The audit_log client under which a harness's calls are recorded; empty
// when the harness has none of its own.
std::string_view tokenomicsHarnessClientKey(std::string_view harness);
// "deny" is compared as "block"; everything else as written.
std::string_view tokenomicsNormalizeExpected(std::string_view expected);
// A harness-parity status as a hook state: "wired", "unwired" or "unknown"
// (empty status: no result).
std::string_view tokenomicsHookWireState(std::string_view status);

struct tokenomicsOutcome {
  std::string decision = "allow";
  std::string ruleId;  // empty: no rule decided
  std::string sourceFile;
};

// The store's rules readied once for the probes of one build: the
// guardrail level applied, the groups decoded and the metadata built, all
// under the governance posture read at that moment.
struct tokenomicsRuleSet {
  std::string posture = "on";
  std::vector<db::Rule> rules;
  struct Prepared;
  std::shared_ptr<const Prepared> prepared;
};
tokenomicsRuleSet tokenomicsPrepare(std::vector<db::Rule> rules);
// One probe: a new engine loaded with the rule set decides the call and
// the posture is applied to its decision. Never fails: no rules, the
// posture "off" or no match give "allow" and no rule.
tokenomicsOutcome tokenomicsEvaluate(const tokenomicsRuleSet& set, std::string_view tool,
                                     std::string_view inputJSON);

// A fresh report (members in their fixed order); cancel may be null.
base::json::OrderedJson tokenomicsBuild(Router& router, const base::Cancellation* cancel);

}  // namespace orv::server
