// What the rule insight routes compute without the service: the plain
// language explanation of a rule (its headline, summary, one sentence per
// condition group and the hints), the project a rule's source file belongs
// to, and the fixed catalogue of rule categories. Pure functions over their
// arguments (attribution also reads the data home's location); safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "db/rule.h"

namespace orv::server {

inline constexpr size_t kRuleIDQueryMaxBytes = 200;

// The id of a ruleId query value: cut to its first 200 bytes, then only
// letters, digits, "_" and "-" kept; empty means the id is missing.
std::string ruleInsightCleanID(std::string_view raw);

// One sentence per condition group of a rule's groups JSON text; a blank
// or undecodable text, and groups without conditions, give none.
std::vector<std::string> rulesConditionsFromGroups(std::string_view groupsJSON);

struct ruleExplanation {
  std::string headline;
  std::string summary;
  std::vector<std::string> conditions;
  std::vector<std::string> hints;
};
ruleExplanation rulesExplain(const db::Rule& rule);

// (group name, group root) of a rule by its source file: the data home's
// rules folder is "All projects"; a file under <root>/.brindlecot/rules/
// belongs to the project at root (the deepest such folder); anything else,
// and a relative or missing path, is "Ungrouped (database)" with root "".
std::pair<std::string, std::string> rulesByProjectAttribution(const std::optional<std::string>& sourceFile);

// The "limit" of the recent-triggers route: 30 unless an integer, which is
// clamped into [1, 100].
int64_t ruleTriggersClampLimit(std::string_view raw);
// The "limit" of the rule-audit route: 25 when absent, not an integer or
// 0, else clamped into [1, 200].
int64_t ruleAuditClampLimit(std::string_view raw);

// {"categories": [...]}: the twelve categories in their fixed order.
base::json::OrderedJson ruleCategoriesJSON();

}  // namespace orv::server
