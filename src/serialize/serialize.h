// The rule wire conversion: from the store's rule rows to the per-rule
// metadata the engine is loaded with, the covers-all flag (every enabled rule
// lies inside the native-compatible subset) and a packed byte form of the
// compatible rules. Pure functions over the given rows; thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/rule.h"
#include "engine/rule_meta.h"

namespace orv::serialize {

namespace detail {
// Equality of a and b when both have the same length of at most 16 bytes
// (the rule names: decisions, severities, targets, fields, operators): two
// overlapping word loads instead of a library call.
inline bool SameShortName(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  auto word8 = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto word4 = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    return word8(a.data()) == word8(b.data()) && word8(a.data() + n - 8) == word8(b.data() + n - 8);
  }
  if (n >= 4) {
    return word4(a.data()) == word4(b.data()) && word4(a.data() + n - 4) == word4(b.data() + n - 4);
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// True when every name fits SameShortName (non-empty, at most 16 bytes):
// for a compile-time check of a name table.
constexpr bool AllShortNames(const auto& names) {
  for (std::string_view n : names) {
    if (n.empty() || n.size() > 16) return false;
  }
  return true;
}
}  // namespace detail

struct WireRules {
  // The compatible enabled rules, packed (layout in serialize.cpp); nothing
  // in the system reads it back, it is handed on to the engine adapter.
  std::string Packed;
  uint32_t PoolOffset = 0;  // where the string pool starts inside Packed
  // One entry per input rule, in input order, disabled rules included.
  std::vector<engine::RuleMeta> Metas;
  bool CoversAll = true;
};

// A rule's groups column as decoded JSON; "opTag" is ignored.
struct Condition {
  std::string Field;
  std::string Operator;
  std::string Value;
  bool Negate = false;

  bool operator==(const Condition&) const = default;
};
struct Group {
  std::vector<Condition> Conditions;

  bool operator==(const Group&) const = default;
};
using DecodedGroups = base::Result<std::vector<Group>>;

// Decodes a groups column: empty text, "[]" and null are no groups.
[[nodiscard]] DecodedGroups DecodeGroups(std::string_view text);

// A groups column read in place, for readers that build something else
// from it: Group() at each group, then Condition() for each of its
// conditions, whose views last until the next call.
class GroupsVisitor {
 public:
  virtual ~GroupsVisitor() = default;
  virtual void Group() = 0;
  virtual void Condition(std::string_view field, std::string_view op, std::string_view value,
                         bool negate) = 0;
};
// Visits a column in the form the rule converter stores (empty text and
// "[]" have no groups). False when it is in another form, which only
// DecodeGroups reads; the visitor may then have seen a part of it. On what
// it visits, the calls follow DecodeGroups' result exactly.
[[nodiscard]] bool VisitStoredGroups(std::string_view text, GroupsVisitor& visitor);

// One entry per input rule, in input order: the enabled rules' decoded
// groups; a disabled rule's entry is empty and never read.
std::vector<DecodedGroups> DecodeRuleGroups(const std::vector<db::Rule>& rules);

// BuildWire without the packed form, for evaluators that load an engine and
// hand nothing on: the same metadata and covers-all flag, and the same error.
struct WireSummary {
  std::vector<engine::RuleMeta> Metas;
  bool CoversAll = true;
};
[[nodiscard]] base::Result<WireSummary> SummarizeWire(const std::vector<db::Rule>& rules,
                                                      const std::vector<DecodedGroups>& groups);

// Fails with "serialize: rule %q: unmarshal groups: %w" when an enabled
// rule's groups column cannot be read.
[[nodiscard]] base::Result<WireRules> BuildWire(const std::vector<db::Rule>& rules);
// The same from groups decoded beforehand: groups[j] belongs to rules[j]
// and is what DecodeRuleGroups gives for it.
[[nodiscard]] base::Result<WireRules> BuildWire(const std::vector<db::Rule>& rules,
                                                const std::vector<DecodedGroups>& groups);

// The metadata of each rule, in input order: message, substitute (as JSON),
// run (as a JSON string) and webhook. It needs no groups, so one rule whose
// groups do not read never costs the others theirs. BuildWire's Metas.
std::vector<engine::RuleMeta> RuleMetas(const std::vector<db::Rule>& rules);

// One rule's entry of RuleMetas, field by field, for a loader that takes
// each rule's metadata from its own row: the substitute as JSON (empty when
// the rule has none) and the run as a JSON string (empty when it has none).
std::string MetaSubstitute(const db::Rule& rule);
std::string MetaRun(const db::Rule& rule);

// The native subset one rule at a time, as BuildWire judges covers-all: an
// enabled rule lies inside it when its names do, its groups read, no group
// holds more than kMaxSubsetConditions conditions and every condition does.
inline constexpr size_t kMaxSubsetConditions = 8;
bool RuleNamesInSubset(const db::Rule& rule);  // severity, decision and target
bool ConditionInSubset(std::string_view field, std::string_view op);

// The ids of the enabled rules outside the subset or with unreadable groups,
// in input order.
std::vector<std::string> ExcludedRuleIDs(const std::vector<db::Rule>& rules);

}  // namespace orv::serialize
