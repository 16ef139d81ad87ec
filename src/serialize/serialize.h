// The rule wire conversion: from the store's rule rows to the per-rule
// metadata the engine is loaded with, the covers-all flag (every enabled rule
// lies inside the native-compatible subset) and a packed byte form of the
// compatible rules. Pure functions over the given rows; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/rule.h"
#include "engine/rule_meta.h"

namespace orv::serialize {

struct WireRules {
  // The compatible enabled rules, packed (layout in serialize.cpp); nothing
  // in the system reads it back, it is handed on to the engine adapter.
  std::string Packed;
  uint32_t PoolOffset = 0;  // where the string pool starts inside Packed
  // One entry per input rule, in input order, disabled rules included.
  std::vector<engine::RuleMeta> Metas;
  bool CoversAll = true;
};

// Fails with "serialize: rule %q: unmarshal groups: %w" when an enabled
// rule's groups column cannot be read.
[[nodiscard]] base::Result<WireRules> BuildWire(const std::vector<db::Rule>& rules);

// The ids of the enabled rules outside the subset or with unreadable groups,
// in input order.
std::vector<std::string> ExcludedRuleIDs(const std::vector<db::Rule>& rules);

}  // namespace orv::serialize
