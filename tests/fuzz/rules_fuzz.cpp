// The rules parser in its three forms (lenient, strict, recovering), the
// stored form of what it returns and the regular-expression compiler and
// matcher on every pattern it finds.
#include "fuzz.h"
#include "nfaregex/nfaregex.h"
#include "rules/rules.h"

namespace orv::fuzz {

void FuzzInit() {}

namespace {

void checkRule(const rules::ParsedRule& r) {
  Check(!r.ID.empty(), "a rule without an id");
  Check(r.Ambient || !r.Groups.empty(), "a gating rule without conditions");
  for (const auto& g : r.Groups) {
    Check(!g.Conditions.empty(), "an empty condition group");
    for (const auto& c : g.Conditions) {
      if (c.OpTag != rules::kOpRegex && c.OpTag != rules::kOpLineRegex) continue;
      const nfaregex::CompiledPattern p(c.Value);
      (void)p.Matches(c.Value);
      (void)p.Matches(r.Message);
    }
  }
  Check(r.GroupsJSON().has_value(), "groups that do not encode");
  Check(rules::ParsedRuleToDBRule(r).has_value(), "a rule that does not convert");
}

}  // namespace

void FuzzOne(std::string_view data) {
  auto lenient = rules::ParseRulesText(data, "fuzz.rules");
  auto strict = rules::ParseRulesTextStrict(data, "fuzz.rules");
  auto recovered = rules::ParseRulesTextRecovering(data, "fuzz.rules");
  if (strict) {
    Check(lenient.has_value(), "strict accepts what lenient refuses");
    Check(*strict == *lenient, "strict and lenient read a text differently");
  }
  if (lenient) {
    Check(recovered.errors.empty(), "recovery reports errors in a clean text");
    Check(recovered.rules == *lenient, "recovery reads a clean text differently");
    for (const auto& r : *lenient) checkRule(r);
  } else {
    Check(!recovered.errors.empty(), "recovery misses the error of a broken text");
  }
  for (const auto& r : recovered.rules) checkRule(r);
}

}  // namespace orv::fuzz
