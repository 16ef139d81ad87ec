/*
 * Tests of the parse modes' expansion limits and strict-only checks. Strict parsing charges
 * condition-group expansion against one budget shared by the whole text and reports overruns as
 * limit errors; the lenient parse measures each rule on its own, refuses runaway expansion with a
 * plain parse error carrying kLenientLimit, and also caps the total across rules. Strict mode
 * further checks CATEGORY against a fixed list and validates EXCEPTION blocks that the lenient
 * parse skips. Alternatives and RuleWithIf build expressions whose group counts are known powers
 * of two.
 */
#include <gtest/gtest.h>

#include "rules/rules.h"
#include "rules_testing.h"

namespace orv::rules {
namespace {

using testing::Lines;

// The lenient message; strict mode reports the same text prefixed with "strict " and as a limit
// error.
constexpr char kLenientLimit[] = "condition expansion exceeds its allocation budget";

// n parenthesised two-way alternatives joined with AND: 2^n groups of n conditions.
std::string Alternatives(int n) {
  // For n = 2 this is (command CONTAINS "x0" OR path GLOB "y0") AND (command CONTAINS "x1" OR path
  // GLOB "y1"), which expands to 4 groups of 2 conditions.
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += " AND ";
    out += "(command CONTAINS \"x" + std::to_string(i) + "\" OR path GLOB \"y" + std::to_string(i) +
           "\")";
  }
  return out;
}

std::string RuleWithIf(std::string_view id, std::string_view expr) {
  return "rule " + std::string(id) + " {\nMESSAGE \"m\"\nIF " + std::string(expr) + "\n}\n";
}

// 11 alternatives give 2^11 = 2048 groups and pass both modes; 12 give 4096, which strict mode
// refuses at the IF line while the lenient parse accepts, and 13 give 8192, which the lenient
// parse refuses.
TEST(StrictBudget, ElevenAlternativesFitTwelveDoNot) {
  const std::string eleven = RuleWithIf("r", Alternatives(11));
  for (bool strict : {false, true}) {
    auto r = strict ? ParseRulesTextStrict(eleven, "b.rules") : ParseRulesText(eleven, "b.rules");
    ASSERT_TRUE(r) << r.error().Error();
    ASSERT_EQ((*r)[0].Groups.size(), 2048u);
    EXPECT_EQ((*r)[0].Groups[0].Conditions.size(), 11u);
  }

  const std::string twelve = RuleWithIf("r", Alternatives(12));
  auto strict = ParseRulesTextStrict(twelve, "b.rules");
  ASSERT_FALSE(strict);
  ASSERT_TRUE(strict.error().IsLimit());
  EXPECT_EQ(strict.error().Error(),
            "b.rules:3: strict condition expansion exceeds its allocation budget");

  // The lenient parse reads twelve (4096 groups fit the product limits; it
  // is only what strict mode charged for the earlier steps that does not),
  // and refuses thirteen with a plain parse error rather than expanding
  // without limit.
  auto lenient = ParseRulesText(twelve, "b.rules");
  ASSERT_TRUE(lenient) << lenient.error().Error();
  ASSERT_EQ((*lenient)[0].Groups.size(), 4096u);
  EXPECT_EQ((*lenient)[0].Groups[4095].Conditions.size(), 12u);
  auto thirteen = ParseRulesText(RuleWithIf("r", Alternatives(13)), "b.rules");
  ASSERT_FALSE(thirteen);
  EXPECT_FALSE(thirteen.error().IsLimit());
  EXPECT_EQ(thirteen.error().Error(), std::string("b.rules:3: ") + kLenientLimit);
}

TEST(StrictBudget, SharedByEveryRuleOfTheText) {
  // Each rule alone is charged 3098 groups; the third no longer fits.
  std::string text;
  for (int i = 0; i < 3; ++i) text += RuleWithIf("r" + std::to_string(i), Alternatives(10));
  ASSERT_TRUE(ParseRulesTextStrict(RuleWithIf("r", Alternatives(10)), "b"));
  auto r = ParseRulesTextStrict(text, "b.rules");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsLimit());
  EXPECT_EQ(r.error().line(), 11);  // the third rule's IF line
  // The lenient parse measures each rule against the limits on its own.
  EXPECT_TRUE(ParseRulesText(text, "b.rules"));
}

TEST(StrictBudget, LenientReadsLongFlatFiles) {
  // Generated allow-lists hold thousands of small rules; only strict mode
  // refuses them as a whole.
  std::string text;
  // Each rule has 2 groups, 10000 across the 5000 rules.
  for (int i = 0; i < 5000; ++i) {
    text += "rule allow-" + std::to_string(i) +
            " {\n  ALLOW any\n  IF input.url REGEX \"^https://d" + std::to_string(i) +
            "\\.test\" OR command REGEX \"d" + std::to_string(i) + "\"\n  MESSAGE \"ok\"\n}\n";
  }
  auto lenient = ParseRulesText(text, "allow.rules");
  ASSERT_TRUE(lenient) << lenient.error().Error();
  EXPECT_EQ(lenient->size(), 5000u);
  auto strict = ParseRulesTextStrict(text, "allow.rules");
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().IsLimit());
}

// Former faults: the lenient expansion had no bound, so a few lines could
// ask for billions of groups.
TEST(StrictBudget, HostileExpansionIsRefusedInBothModes) {
  struct Case {
    const char* name;
    std::string text;
    int line;          // where strict mode refuses
    int lenient_line;  // and the lenient parse, with its larger per-rule budget
  } cases[] = {
      {"nested AND of ORs in one line", RuleWithIf("r", Alternatives(40)), 3, 3},
      {"AND lines multiplying the chain",
       [] {
         std::string t =
             "rule r {\nMESSAGE \"m\"\nIF command CONTAINS \"a\" OR command CONTAINS \"b\"\n";
         for (int i = 0; i < 40; ++i) t += "AND command CONTAINS \"c\" OR command CONTAINS \"d\"\n";
         return t + "}\n";
       }(),
       14, 15},  // the eleventh (strict) and twelfth AND line
      {"long value copied into many groups",
       "rule r {\nMESSAGE \"m\"\nIF command CONTAINS \"" + std::string(1 << 20, 'v') + "\"\nAND " +
           [] {
             std::string alts;
             for (int i = 0; i < 100; ++i)
               alts += (i ? " OR " : "") + std::string("tool EQUALS \"t\"");
             return alts;
           }() +
           "\n}\n",
       4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both modes must fail: the lenient one with kLenientLimit as a plain error, the strict one as
    // a limit error.
    auto lenient = ParseRulesText(c.text, "h.rules");
    ASSERT_FALSE(lenient) << c.name;
    EXPECT_EQ(lenient.error().Error(),
              "h.rules:" + std::to_string(c.lenient_line) + ": " + kLenientLimit)
        << c.name;
    auto strict = ParseRulesTextStrict(c.text, "h.rules");
    ASSERT_FALSE(strict) << c.name;
    EXPECT_TRUE(strict.error().IsLimit()) << c.name;
    EXPECT_EQ(strict.error().line(), c.line) << c.name;
  }
}

// Eleven alternatives make 2048 groups per rule; four such rules pass, 40 do not. Each rule takes
// 4 lines, so an error line past 16 shows the cap tripped after the fourth rule rather than on the
// first.
TEST(StrictBudget, LenientCapsTheMemoryOfManyRulesAtTheLimit) {
  // Each copy is within the per-rule limits; together they pass the
  // text's memory cap.
  std::string few, many;
  for (int i = 0; i < 40; ++i) {
    const std::string rule = RuleWithIf("r" + std::to_string(i), Alternatives(11));
    if (i < 4) few += rule;
    many += rule;
  }
  EXPECT_TRUE(ParseRulesText(few, "m.rules"));
  auto r = ParseRulesText(many, "m.rules");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), kLenientLimit);
  EXPECT_GT(r.error().line(), 4 * 4);
}

// The lenient parse accepts an unlisted lower-case category, while strict mode accepts only the
// eleven listed here.
TEST(StrictRules, CategoryAndClosingBrace) {
  const std::string unknown_category =
      Lines({"rule r {", "MESSAGE \"m\"", "IF tool EQUALS \"B\"", "CATEGORY house-rules", "}"});
  EXPECT_TRUE(ParseRulesText(unknown_category, "c.rules"));
  auto r = ParseRulesTextStrict(unknown_category, "c.rules");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "c.rules:4: Rule \"r\" has invalid CATEGORY \"house-rules\"");

  for (const char* category :
       {"destructive-ops", "privilege-escalation", "code-execution", "credential-access",
        "network-egress", "supply-chain", "process-control", "version-control", "source-integrity",
        "data-handling", "agent-hygiene"}) {
    auto ok = ParseRulesTextStrict(Lines({"rule r {", "MESSAGE \"m\"", "IF tool EQUALS \"B\"",
                                          std::string("CATEGORY ") + category, "}"}),
                                   "c");
    ASSERT_TRUE(ok) << category;
    EXPECT_EQ((*ok)[0].Category, category);
  }

  // Unterminated is reported before the other end-of-block checks.
  auto open = ParseRulesTextStrict("rule r {\nIF tool EQUALS \"B\"\n", "c.rules");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Error(), "c.rules:3: Unterminated rule \"r\" (missing closing })");
}

// A rule with one exception block holding the given lines (from line 5).
std::string WithException(std::initializer_list<std::string_view> body) {
  std::string out = "rule r {\nMESSAGE \"m\"\nIF tool EQUALS \"Bash\"\nEXCEPTION ex-1 {\n";
  for (auto l : body) out += "  " + std::string(l) + "\n";
  return out + "}\n}\n";
}

// Long enough to pass the 10-character JUSTIFICATION minimum.
constexpr char kJust[] = "JUSTIFICATION \"vendored test fixture\"";
constexpr char kBy[] = "CREATED_BY \"dana\"";

// Block lines may be comments or blanks and may carry their own IF, OR and AND chain; EXPIRES
// accepts a number with one unit or a full timestamp with zone.
TEST(StrictExceptions, ValidBlocks) {
  // "  ten chars!  " passes as exactly 10 characters once its surrounding spaces are trimmed,
  // whereas "  123456789  " in the error table fails with 9.
  const std::vector<std::string> valid = {
      WithException({"REASON false_positive", kJust, kBy}),
      WithException({"# why", "", "IF command CONTAINS \"fixture\"", "OR path GLOB \"test/*\"",
                     "AND tool EQUALS \"Bash\"", "REASON not_applicable", kJust, kBy,
                     "NOTE \"see ticket\"", "SOURCE \"review\""}),
      WithException({"REASON mitigated", kJust, kBy, "EXPIRES \"30d\""}),
      WithException({"REASON temporary", kJust, kBy, "EXPIRES \"2026-01-01T00:00:00Z\""}),
      WithException({"REASON accepted_risk", kJust, kBy, "EXPIRES \"6M\"", "APPROVED_BY \"lee\"",
                     "CREATED_AT \"2025-03-01T10:00:00.5+02:00\"",
                     "LAST_REVIEWED \"2025-04-01T00:00:00Z\""}),
      WithException({"REASON wont_fix", "JUSTIFICATION \"  ten chars!  \"", kBy}),
      // Dates beyond what nanoseconds since 1970 hold, as "never" is written.
      WithException({"REASON accepted_risk", kJust, kBy, "APPROVED_BY \"lee\"",
                     "EXPIRES \"9999-12-31T23:59:59Z\"", "LAST_REVIEWED \"9999-12-31T00:00:00Z\""}),
  };
  for (const auto& text : valid) {
    auto r = ParseRulesTextStrict(text, "x.rules");
    ASSERT_TRUE(r) << r.error().Error() << "\n" << text;
    // Nothing of the exception reaches the rule.
    EXPECT_EQ((*r)[0].Groups.size(), 1u);
  }
  for (const char* expires : {"1s", "15m", "2h", "30d", "2w", "6M", "1y"}) {
    auto r =
        ParseRulesTextStrict(WithException({"REASON mitigated", kJust, kBy,
                                            (std::string("EXPIRES \"") + expires + "\"").c_str()}),
                             "x");
    EXPECT_TRUE(r) << expires;
  }
}

TEST(StrictExceptions, Errors) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"missing reason", WithException({kJust, kBy}),
       "x.rules:7: Exception \"ex-1\" missing REASON"},
      {"short justification",
       WithException({"REASON false_positive", "JUSTIFICATION \"  123456789  \"", kBy}),
       "x.rules:8: Exception \"ex-1\" JUSTIFICATION must be at least 10 chars"},
      {"no justification", WithException({"REASON false_positive", kBy}),
       "x.rules:7: Exception \"ex-1\" JUSTIFICATION must be at least 10 chars"},
      {"missing creator", WithException({"REASON false_positive", kJust}),
       "x.rules:7: Exception \"ex-1\" missing CREATED_BY"},
      {"empty creator", WithException({"REASON false_positive", kJust, "CREATED_BY \"\""}),
       "x.rules:8: Exception \"ex-1\" missing CREATED_BY"},
      {"mitigated needs expiry", WithException({"REASON mitigated", kJust, kBy}),
       "x.rules:8: Exception \"ex-1\" with REASON mitigated must set EXPIRES"},
      {"accepted risk: expiry first", WithException({"REASON accepted_risk", kJust, kBy}),
       "x.rules:8: Exception \"ex-1\" with REASON accepted_risk must set EXPIRES"},
      {"accepted risk: then approver",
       WithException({"REASON accepted_risk", kJust, kBy, "EXPIRES \"1y\""}),
       "x.rules:9: Exception \"ex-1\" with REASON accepted_risk must set APPROVED_BY"},
      {"compensating control with empty approver",
       WithException(
           {"REASON compensating_control", kJust, kBy, "EXPIRES \"1y\"", "APPROVED_BY \"\""}),
       "x.rules:10: Exception \"ex-1\" with REASON compensating_control must set APPROVED_BY"},
      {"invalid reason", WithException({"REASON because"}),
       "x.rules:5: Exception \"ex-1\": invalid REASON \"because\""},
      {"reason with two words", WithException({"REASON false_positive extra"}),
       "x.rules:5: Exception \"ex-1\": unknown syntax \"REASON false_positive extra\""},
      {"expires two units", WithException({"EXPIRES \"30dd\""}),
       "x.rules:5: Exception \"ex-1\": invalid EXPIRES value"},
      {"expires unit alone", WithException({"EXPIRES \"d\""}),
       "x.rules:5: Exception \"ex-1\": invalid EXPIRES value"},
      {"expires empty", WithException({"EXPIRES \"\""}),
       "x.rules:5: Exception \"ex-1\": invalid EXPIRES value"},
      {"expires date only", WithException({"EXPIRES \"2026-01-01\""}),
       "x.rules:5: Exception \"ex-1\": invalid EXPIRES value"},
      {"created at", WithException({"CREATED_AT \"yesterday\""}),
       "x.rules:5: Exception \"ex-1\": invalid CREATED_AT date"},
      {"created at empty", WithException({"CREATED_AT \"\""}),
       "x.rules:5: Exception \"ex-1\": invalid CREATED_AT date"},
      {"last reviewed", WithException({"LAST_REVIEWED \"2025-13-01T00:00:00Z\""}),
       "x.rules:5: Exception \"ex-1\": invalid LAST_REVIEWED date"},
      {"unknown line", WithException({"REVIEWER \"sam\""}),
       "x.rules:5: Exception \"ex-1\": unknown syntax \"REVIEWER \\\"sam\\\"\""},
      {"OR after REASON",
       WithException({"IF tool EQUALS \"a\"", "REASON false_positive", "OR tool EQUALS \"b\""}),
       "x.rules:7: Exception \"ex-1\": OR must follow an IF"},
      {"AND without IF", WithException({"AND tool EQUALS \"b\""}),
       "x.rules:5: Exception \"ex-1\": AND must follow an IF"},
      {"bad condition inside", WithException({"IF tool EQUALZ \"b\""}),
       "x.rules:5: Invalid condition: \"tool EQUALZ \\\"b\\\"\". Expected: field [NOT] operator "
       "\"value\""},
      {"unterminated",
       "rule r {\nMESSAGE \"m\"\nIF tool EQUALS \"B\"\nEXCEPTION ex-1 {\nREASON wont_fix\n",
       "x.rules:6: Unterminated EXCEPTION \"ex-1\" block (missing closing })"},
      {"chain ends at the exception",
       Lines({"rule r {", "MESSAGE \"m\"", "IF tool EQUALS \"B\"", "EXCEPTION e {",
              "REASON wont_fix", kJust, kBy, "}", "OR tool EQUALS \"C\"", "}"}),
       "x.rules:9: OR condition must follow an IF condition"},
  };
  for (const auto& c : cases) {
    auto r = ParseRulesTextStrict(c.text, "x.rules");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Error(), c.want) << c.name;
    EXPECT_FALSE(r.error().IsLimit()) << c.name;
    // The lenient parse skips the same blocks unread.
    if (std::string_view(c.name) != "unterminated" &&
        std::string_view(c.name) != "chain ends at the exception") {
      EXPECT_TRUE(ParseRulesText(c.text, "x.rules")) << c.name;
    }
  }
}

}  // namespace
}  // namespace orv::rules
