// The texts init scaffolds: every starter parses (leniently and strictly),
// every pattern compiles on our regex engine (a refused pattern would match
// everything), and the fixed starters gate what they say.
#include "cli/init/starters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "nfaregex/nfaregex.h"
#include "rules/rules.h"
#include "rules/starter_presets.h"
#include "tomlzero/tomlzero.h"

namespace orv::cli {
namespace {

// name is the source name passed to the parsers; rules is the exact number of rules the text must
// parse into.
struct Starter {
  const char* name;
  std::string text;
  size_t rules;
};

std::vector<Starter> starters() {
  // Adding a rule to or removing one from any starter text means updating its count here.
  return {{"security.rules", initSecurityRules(), 2},
          {"self-preservation.rules", initSelfPreservationRules(), 3},
          {"minimal.rules", initPresetMinimal(), 1},
          {"strict.rules", initPresetStrict(), 3},
          {"agent-safety-baseline.rules",
           rules::StarterPresetContent("agent-safety-baseline").content, 121}};
}

TEST(InitStarters, EveryRuleFileParsesAndEveryPatternCompiles) {
  for (const Starter& s : starters()) {
    // Both parsers must accept every starter, and the strict one must not reject anything the
    // lenient one allows.
    auto lenient = rules::ParseRulesText(s.text, s.name);
    ASSERT_TRUE(lenient) << s.name << ": " << lenient.error().Error();
    auto strict = rules::ParseRulesTextStrict(s.text, s.name);
    ASSERT_TRUE(strict) << s.name << ": " << strict.error().Error();
    EXPECT_EQ(lenient->size(), s.rules) << s.name;
    for (const rules::ParsedRule& r : *lenient) {
      // Every parsed rule must also convert to a database row.
      EXPECT_TRUE(rules::ParsedRuleToDBRule(r)) << r.ID;
      for (const auto& g : r.Groups) {
        for (const auto& c : g.Conditions) {
          // Only regex conditions need compiling; the other operators compare plain text.
          if (c.OpTag != rules::kOpRegex) continue;
          // Patterns are compiled with the same engine the runtime matcher uses.
          nfaregex::CompiledPattern p(c.Value);
          EXPECT_TRUE(p.ok()) << s.name << " " << r.ID << ": " << c.Value;
        }
      }
    }
  }
}

TEST(InitStarters, FixedRuleShapes) {
  auto security = *rules::ParseRulesText(initSecurityRules(), "s");
  EXPECT_EQ(security[0].ID, "no-destructive-ops");
  EXPECT_EQ(security[0].Priority, 100);
  EXPECT_EQ(security[0].Decision, "block");
  EXPECT_EQ(security[0].Category, "destructive-ops");
  EXPECT_THAT(security[0].Tags, ::testing::ElementsAre("attack.t1485", "attack.ta0040"));
  EXPECT_EQ(security[0].Groups.size(), 6u);
  EXPECT_EQ(security[1].ID, "no-secrets");
  EXPECT_EQ(security[1].Target, "read");
  EXPECT_EQ(security[1].Groups.size(), 5u);
  auto strict = *rules::ParseRulesText(initPresetStrict(), "s");
  EXPECT_EQ(strict[2].Decision, "ask");
  EXPECT_EQ(strict[2].Prompt, "Allow deployment?");
  auto self = *rules::ParseRulesText(initSelfPreservationRules(), "s");
  for (const auto& r : self) EXPECT_EQ(r.Priority, 96) << r.ID;
  EXPECT_EQ(self[0].ID, "orv_self_preservation_cli");
  const auto baseline = rules::StarterPresetContent("agent-safety-baseline");
  EXPECT_EQ(baseline.filename, "agent-safety-baseline.rules");
  // An unknown preset name gives found = false rather than an error.
  EXPECT_FALSE(rules::StarterPresetContent("nope").found);
}

TEST(InitStarters, ConfigTemplateIsValidTomlWithTheReadKeys) {
  const std::string& text = initConfigTemplate();
  auto doc = tomlzero::Parse(text);
  ASSERT_TRUE(doc) << doc.error().message();
  // This line is matched including its exact spacing, so changing whitespace in the template
  // breaks the test.
  EXPECT_THAT(text, ::testing::HasSubstr("url = \"\"          # Set via ORV_API_URL env var\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("[hook]\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nask_fallback = \"deny\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("# govern = true\n"));
  EXPECT_TRUE(text.ends_with("\n"));
}

// Whether any enabled rule of text for target matches field=value, judged by
// the operators the starters use.
bool anyRuleMatches(const std::string& text, std::string_view target, std::string_view field,
                    std::string_view value) {
  auto parsed = rules::ParseRulesText(text, "t");
  for (const rules::ParsedRule& r : *parsed) {
    if (!r.Enabled || r.Target != target) continue;
    for (const auto& g : r.Groups) {
      // A group matches when all of its conditions hit, and any matching group in any enabled rule
      // of the target makes the result true. A group with no conditions therefore matches.
      bool all = true;
      for (const auto& c : g.Conditions) {
        bool hit = false;
        // A condition on a different field counts as a miss, so a group that also tests another
        // field never matches here.
        if (c.Field != field) {
          hit = false;
        } else if (c.OpTag == rules::kOpContains) {
          hit = value.find(c.Value) != std::string_view::npos;
        } else if (c.OpTag == rules::kOpRegex) {
          hit = nfaregex::CompiledPattern(c.Value).Matches(value);
        } else if (c.OpTag == rules::kOpEndsWith) {
          hit = value.ends_with(c.Value);
        } else if (c.OpTag == rules::kOpStartsWith) {
          hit = value.starts_with(c.Value);
        } else if (c.OpTag == rules::kOpEquals) {
          hit = value == c.Value;
        }
        // Negation is applied after the operator. For example, a negated condition on another
        // field turns its miss into a hit.
        if (c.Negate) hit = !hit;
        all = all && hit;
      }
      if (all) return true;
    }
  }
  return false;
}

// The baseline pack is judged through the real engine in baseline_test.cpp.
TEST(InitStarters, FixedStartersGateWhatTheySay) {
  const std::string rm = std::string("r") + "m";
  const std::string security = initSecurityRules();
  // Real .env files must be caught, while a .env.example file must pass.
  EXPECT_TRUE(anyRuleMatches(security, "read", "path", "/p/.env.production"));
  EXPECT_TRUE(anyRuleMatches(security, "read", "path", ".env"));
  EXPECT_FALSE(anyRuleMatches(security, "read", "path", "/p/.env.example"));
  const std::string self = initSelfPreservationRules();
  EXPECT_TRUE(anyRuleMatches(self, "execution", "command", "npm uninstall -g @brindlecot/orv"));
  EXPECT_TRUE(anyRuleMatches(self, "execution", "command", rm + " -r ~/.brindlecot"));
  EXPECT_FALSE(anyRuleMatches(self, "execution", "command", "orv status"));
}

}  // namespace
}  // namespace orv::cli
