/*
 * Checks how a guardrail level rewrites rule rows. ApplyLevelToRules maps each row through a
 * per-level table. classify sorts a row by its case-sensitive id prefix and its severity, and
 * transform reports through its flag whether it changed a row. ActiveCounts tallies decisions once
 * a level is applied, and ApplyToRules reads the level from the environment. Expected results are
 * compact strings built by Describe, so one EXPECT_EQ covers a whole rule list.
 */
#include "guardrails/guardrails.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace orv::guardrails {
namespace {

// Builds a rule row holding only the fields these tests vary; the enabled flag becomes the integer
// 1 or 0 that the row stores.
db::Rule R(std::string id, std::string severity, std::string decision, bool enabled = true) {
  db::Rule r;
  r.ID = std::move(id);
  r.Severity = std::move(severity);
  r.Decision = std::move(decision);
  r.Enabled = enabled ? 1 : 0;
  return r;
}

// "decision/on|off" per rule.
std::string Describe(const std::vector<db::Rule>& rules) {
  // Two rows, an enabled block and a disabled ask, give "block/on ask/off". The space goes only
  // between entries, so an empty list gives an empty string.
  std::string out;
  for (const db::Rule& r : rules) {
    if (!out.empty()) out += " ";
    out += r.Decision + (r.Enabled ? "/on" : "/off");
  }
  return out;
}

// The six rows are a baseline error, a disabled baseline warning, a disabled lockdown rule, a
// baseline info rule, and two ids that only nearly match the prefix. One differs by case and one
// has text before "baseline-". The table below never changes the last two.
const std::vector<db::Rule> kSample = {
    R("baseline-err", "error", "block"),          R("baseline-warn", "warning", "ask", false),
    R("baseline-lockdown-x", "info", "ask", false), R("baseline-info", "info", "log"),
    R("Baseline-x", "error", "allow"),            R("my-baseline-x", "error", "allow"),
};

// Read down the columns. The empty level matches balanced and minimal on this sample. Monitor
// turns the error and the warning into enabled log rows. Strict blocks the warning, lockdown also
// switches the lockdown rule on, and paranoid enables the warning but keeps its ask.
TEST(Guardrails, LevelTable) {
  struct Case {
    const char* level;
    const char* want;
  } cases[] = {
      {"balanced", "block/on ask/off ask/off log/on allow/on allow/on"},
      {"", "block/on ask/off ask/off log/on allow/on allow/on"},
      {"monitor", "log/on log/on ask/off log/on allow/on allow/on"},
      {"minimal", "block/on ask/off ask/off log/on allow/on allow/on"},
      {"strict", "block/on block/on ask/off log/on allow/on allow/on"},
      {"lockdown", "block/on block/on ask/on log/on allow/on allow/on"},
      {"paranoid", "block/on ask/on ask/off log/on allow/on allow/on"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(ApplyLevelToRules(c.level, kSample)), c.want) << c.level;

  // Minimal disables a baseline warning rule and leaves its decision alone.
  EXPECT_EQ(Describe(ApplyLevelToRules("minimal", {R("baseline-w", "warning", "log")})), "log/off");
  // The given rows are not changed.
  std::vector<db::Rule> rows = kSample;
  (void)ApplyLevelToRules("monitor", rows);
  EXPECT_EQ(rows, kSample);
}

// The lockdown prefix decides the class even at info severity, while a plain baseline id at info
// severity gets no class. "Baseline-x" shows the prefix match is case sensitive.
TEST(Guardrails, Classify) {
  EXPECT_EQ(classify(R("baseline-lockdown-x", "info", "ask")), RuleClass::kLockdown);
  EXPECT_EQ(classify(R("baseline-x", "info", "ask")), RuleClass::kNone);
  EXPECT_EQ(classify(R("baseline-x", "error", "ask")), RuleClass::kBaselineError);
  EXPECT_EQ(classify(R("baseline-x", "warning", "ask")), RuleClass::kBaselineWarning);
  EXPECT_EQ(classify(R("Baseline-x", "error", "ask")), RuleClass::kNone);
  // changed starts true, so the false result shows transform writes false itself rather than
  // leaving the flag as it was.
  bool changed = true;
  transform("strict", R("baseline-x", "error", "block"), &changed);
  EXPECT_FALSE(changed);
  transform("strict", R("baseline-x", "warning", "ask"), &changed);
  EXPECT_TRUE(changed);
}

// The row with id "other" appears in none of the counts at any level. Strict moves the warning to
// block (block 2), an unrecognised level name shows it as ask, and balanced keeps its log.
TEST(Guardrails, ActiveCounts) {
  const std::vector<db::Rule> three = {R("baseline-e", "error", "block"), R("baseline-w", "warning", "log"),
                                       R("baseline-lockdown-l", "error", "block", false),
                                       R("other", "error", "block")};
  EXPECT_EQ(ActiveCounts("strict", three), (Counts{.block = 2, .ask = 0, .log = 0, .disabled = 1}));
  EXPECT_EQ(ActiveCounts("unknown", three), (Counts{.block = 1, .ask = 1, .log = 0, .disabled = 1}));
  EXPECT_EQ(ActiveCounts("balanced", three), (Counts{.block = 1, .ask = 0, .log = 1, .disabled = 1}));
}

// The level comes from ORV_GUARDRAILS_LEVEL inside an isolated home, and a blocking error comes
// out as log/on, as monitor gives in the table.
TEST(Guardrails, ApplyToRulesReadsTheSetting) {
  orv::testing::TestHome home;
  orv::testing::ScopedEnv level("ORV_GUARDRAILS_LEVEL", "monitor");
  EXPECT_EQ(Describe(ApplyToRules({R("baseline-e", "error", "block")})), "log/on");
}

}  // namespace
}  // namespace orv::guardrails
