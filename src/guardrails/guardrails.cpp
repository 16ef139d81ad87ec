/*
 * Sorts rule rows into baseline-error, baseline-warning and lockdown classes by id prefix and
 * severity. targetFor maps a level and a class to a Target naming which of decision and enabled to
 * overwrite. transform writes only the fields that differ and reports whether any did.
 * ApplyLevelToRules runs transform over every row unless the level keeps rows. ActiveCounts
 * tallies the rewritten baseline and lockdown rows.
 */
#include "guardrails/guardrails.h"

#include "config/settings.h"

namespace orv::guardrails {
namespace {

constexpr std::string_view kBaselinePrefix = "baseline-";
// Starts with kBaselinePrefix, so classify must test this prefix first.
constexpr std::string_view kLockdownPrefix = "baseline-lockdown-";

// On sets the decision and enables the rule; Off disables it and leaves the decision alone.
Target On(std::string_view decision) { return {std::string(decision), true, true, true}; }
Target Off() { return {"", false, false, true}; }

}  // namespace

RuleClass classify(const db::Rule& rule) {
  if (rule.ID.starts_with(kLockdownPrefix)) return RuleClass::kLockdown;
  if (!rule.ID.starts_with(kBaselinePrefix)) return RuleClass::kNone;
  // A baseline rule with any other severity, such as "info", gets kNone and is never changed.
  if (rule.Severity == "error") return RuleClass::kBaselineError;
  if (rule.Severity == "warning") return RuleClass::kBaselineWarning;
  return RuleClass::kNone;
}

Target targetFor(std::string_view level, RuleClass cls) {
  const bool lockdown = cls == RuleClass::kLockdown;
  const bool error = cls == RuleClass::kBaselineError;
  // Both set flags are false, so transform changes no rule at this level.
  if (level == "balanced") return {"", false, false, false};
  if (level == "monitor") return lockdown ? Off() : On("log");
  if (level == "minimal") return error ? On("block") : Off();
  if (level == "strict") return lockdown ? Off() : On("block");
  // Lockdown rules are enabled with their decision kept, and every other baseline rule blocks.
  if (level == "lockdown") return lockdown ? Target{"", false, true, true} : On("block");
  // Any other name: the strict side with asks for warnings.
  if (lockdown) return Off();
  return error ? On("block") : On("ask");
}

db::Rule transform(std::string_view level, db::Rule rule, bool* changed) {
  bool did = false;
  const RuleClass cls = classify(rule);
  if (cls != RuleClass::kNone) {
    const Target t = targetFor(level, cls);
    // Comparing first keeps did false when a rule is already at its target, such as an enabled
    // "block" warning rule at "strict".
    if (t.set_decision && t.decision != rule.Decision) {
      rule.Decision = t.decision;
      did = true;
    }
    if (t.set_enabled && (rule.Enabled != 0) != t.enabled) {
      rule.Enabled = t.enabled ? 1 : 0;
      did = true;
    }
  }
  if (changed != nullptr) *changed = did;
  return rule;
}

bool LevelKeepsRows(std::string_view level) { return level.empty() || level == "balanced"; }

std::vector<db::Rule> ApplyLevelToRules(std::string_view level, std::vector<db::Rule> rules) {
  if (LevelKeepsRows(level)) return rules;
  // transform leaves ID and Severity as they were, so a row keeps its class.
  for (db::Rule& r : rules) r = transform(level, std::move(r));
  return rules;
}

std::vector<db::Rule> ApplyToRules(std::vector<db::Rule> rules) {
  return ApplyLevelToRules(config::GuardrailsLevel(), std::move(rules));
}

Counts ActiveCounts(std::string_view level, std::vector<db::Rule> rules) {
  Counts c;
  for (const db::Rule& r : ApplyLevelToRules(level, std::move(rules))) {
    if (classify(r) == RuleClass::kNone) continue;
    // A disabled row counts only as disabled, whatever its decision.
    if (r.Enabled == 0) {
      ++c.disabled;
    } else if (r.Decision == "block") {
      ++c.block;
    } else if (r.Decision == "ask") {
      ++c.ask;
    } else if (r.Decision == "log") {
      ++c.log;
    }
  }
  return c;
}

}  // namespace orv::guardrails
