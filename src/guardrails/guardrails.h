// Guardrail levels: re-target the project's baseline rules (ids beginning
// "baseline-", graded by severity) and the lockdown set ("baseline-lockdown-")
// as a group, by the configured level, without editing any rules file.
// Evaluators apply it to the store's rule rows just before loading an engine.
// Pure functions over the given rows (ApplyToRules also reads the setting);
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/rule.h"

namespace orv::guardrails {

enum class RuleClass { kNone, kLockdown, kBaselineError, kBaselineWarning };

struct Target {
  std::string decision;  // written only when set_decision
  bool set_decision = false;
  bool enabled = false;  // written only when set_enabled
  bool set_enabled = true;
};

struct Counts {
  int block = 0;
  int ask = 0;
  int log = 0;
  int disabled = 0;
  bool operator==(const Counts&) const = default;
};

RuleClass classify(const db::Rule& rule);
Target targetFor(std::string_view level, RuleClass cls);
// The rule at this level; changed tells whether anything was replaced.
db::Rule transform(std::string_view level, db::Rule rule, bool* changed = nullptr);

// At "balanced" (or an empty level) the list comes back as given.
std::vector<db::Rule> ApplyLevelToRules(std::string_view level, std::vector<db::Rule> rules);
// Whether ApplyLevelToRules returns every row as it is at this level.
bool LevelKeepsRows(std::string_view level);
// ApplyLevelToRules with the configured level.
std::vector<db::Rule> ApplyToRules(std::vector<db::Rule> rules);

// What the level leaves of the baseline and lockdown rules: enabled ones by
// decision (block, ask, log; others uncounted) and the disabled ones.
Counts ActiveCounts(std::string_view level, std::vector<db::Rule> rules);

}  // namespace orv::guardrails
