/*
 * Tests of how parsed rules leave the parser: GroupsJSON and MarshalStringArray render condition
 * groups and tag lists as JSON, ParsedRuleToDBRule maps a ParsedRule onto a db::Rule row, and
 * QuoteValue, EscapeValue and UnescapeValue write values that ParseRulesText reads back. WriteRule
 * puts one value into every quoted slot of a rule and ExpectRoundTrip parses it and checks each
 * slot, fed with fixed tricky values and 3000 generated ones.
 */
#include <gtest/gtest.h>

#include <random>

#include "rules/quote.h"
#include "rules/rules.h"
#include "rules_testing.h"

namespace orv::rules {
namespace {

using testing::Lines;

TEST(GroupsJSON, StoredForm) {
  ParsedRule none;
  EXPECT_EQ(none.GroupsJSON().value(), "[]");

  auto r = ParseRulesText(Lines({"rule r {", "MESSAGE \"m\"",
                                 R"(IF NOT command CONTAINS "a<b>&c" AND path GLOB "q\"t\\s")",
                                 R"(OR input.url MATCHES "^https?://")", "}"}),
                          "g.rules");
  ASSERT_TRUE(r) << r.error().Error();
  // MATCHES is stored as REGEX with opTag 2; the value's quote and backslash are JSON-escaped
  // after parse-time unescaping, while < > & stay literal.
  EXPECT_EQ(
      (*r)[0].GroupsJSON().value(),
      R"([{"conditions":[{"field":"command","operator":"CONTAINS","opTag":0,"value":"a<b>&c","negate":true},)"
      R"({"field":"path","operator":"GLOB","opTag":1,"value":"q\"t\\s","negate":false}]},)"
      R"({"conditions":[{"field":"input.url","operator":"REGEX","opTag":2,"value":"^https?://","negate":false}]}])");
}

TEST(GroupsJSON, StringEscaping) {
  struct Case {
    std::string value;
    const char* want;
  } cases[] = {
      {"tab\tlf\ncr\rbs\bff\f", R"("tab\tlf\ncr\rbs\bff\f")"},
      {std::string("nul\x01", 4), R"("nul\u0001")"},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", R"("sep\u2028par\u2029")"},
      {"bad\xFFutf8", R"("bad\ufffdutf8")"},
      {"<&>", R"("<&>")"},
  };
  for (const auto& c : cases) {
    ParsedRule p;
    p.Groups = {ConditionGroup{{Condition{"command", "CONTAINS", kOpContains, c.value, false}}}};
    const std::string want =
        std::string(
            R"([{"conditions":[{"field":"command","operator":"CONTAINS","opTag":0,"value":)") +
        c.want + R"(,"negate":false}]}])";
    EXPECT_EQ(p.GroupsJSON().value(), want);
    EXPECT_EQ(MarshalStringArray({c.value}).value(), std::string("[") + c.want + "]");
  }
  EXPECT_EQ(MarshalStringArray({}).value(), "[]");
  EXPECT_EQ(MarshalStringArray({"a", "b.c"}).value(), R"(["a","b.c"])");
}

TEST(ParsedRuleToDBRule, ConvertsEveryColumn) {
  auto parsed = ParseRulesText(
      Lines({"rule r1 {", "priority 80", "severity error", "FORCE execution", "MESSAGE \"use ls\"",
             "SUBSTITUTE \"ls -la\"", "CONTEXT \"ctx\"", "RUN \"echo\"", "CATEGORY supply-chain",
             "TAGS a,b", "enabled false", "IF command EQUALS \"dir\"", "}"}),
      "/p/x.rules");
  ASSERT_TRUE(parsed) << parsed.error().Error();
  // enabled false becomes the integer 0 and the tags a JSON array of strings.
  const db::Rule row = ParsedRuleToDBRule((*parsed)[0]).value();
  db::Rule want;
  want.ID = "r1";
  want.Priority = 80;
  want.Severity = "error";
  want.Decision = "force";
  want.Target = "execution";
  want.Groups = (*parsed)[0].GroupsJSON().value();
  want.Message = "use ls";
  want.Substitute = "ls -la";
  want.Context = "ctx";
  want.Enabled = 0;
  want.SourceFile = "/p/x.rules";
  want.Category = "supply-chain";
  want.Tags = R"(["a","b"])";
  EXPECT_EQ(row, want);

  // Empty optional texts and no tags are stored as absent.
  ParsedRule bare;
  bare.ID = "b";
  bare.Message = "m";
  const db::Rule b = ParsedRuleToDBRule(bare).value();
  EXPECT_EQ(b.Groups, "[]");
  EXPECT_EQ(b.Enabled, 1);
  EXPECT_FALSE(b.Prompt || b.Substitute || b.Context || b.SourceFile || b.Category || b.Tags ||
               b.ExceptionsJSON);
}

// Escaping doubles backslashes and escapes quotes, and unescaping reverses only those two, so \d
// and \n survive as written; a real line break therefore reads back as backslash and n, not as a
// line feed.
TEST(QuoteValue, EscapingRule) {
  EXPECT_EQ(EscapeValue(R"(a\b"c)"), R"(a\\b\"c)");
  EXPECT_EQ(QuoteValue(R"(\")"), R"("\\\"")");
  EXPECT_EQ(UnescapeValue(R"(\\\")"), R"(\")");
  EXPECT_EQ(UnescapeValue(R"(\d\n)"), R"(\d\n)");
  // A line break cannot start a new line in the file.
  EXPECT_EQ(QuoteValue("a\nb\r"), R"("a\nb\r")");
}

// Rule text written with QuoteValue for every quoted place.
std::string WriteRule(const std::string& v) {
  // One value lands in seven quoted places. The IF line holds an OR inside the expression and the
  // next line adds AND NOT, giving (REGEX & NOT CONTAINS) | (GLOB & NOT CONTAINS), and the
  // trailing # note checks that a quoted # or parenthesis does not end the condition early.
  return "rule rt {\n"
         "  MESSAGE " +
         QuoteValue(v) +
         "\n"
         "  PROMPT " +
         QuoteValue(v) +
         "\n"
         "  CONTEXT " +
         QuoteValue(v) +
         "\n"
         "  RUN " +
         QuoteValue(v) +
         "\n"
         "  WEBHOOK " +
         QuoteValue(v) +
         "\n"
         "  ASK any\n"
         "  IF command REGEX " +
         QuoteValue(v) + " OR path GLOB " + QuoteValue(v) +
         "\n"
         "  AND NOT input.x CONTAINS " +
         QuoteValue(v) +
         " # note\n"
         "}\n";
}

// ASSERTs return from this helper only; a caller looping over many values checks HasFatalFailure
// to stop.
void ExpectRoundTrip(const std::string& v, const std::string& want) {
  auto r = ParseRulesText(WriteRule(v), "rt.rules");
  ASSERT_TRUE(r) << base::Quote(v) << ": " << r.error().Error();
  ASSERT_EQ(r->size(), 1u) << base::Quote(v);
  const ParsedRule& p = (*r)[0];
  for (const std::string* got : {&p.Message, &p.Prompt, &p.Context, &p.Run, &p.Webhook}) {
    ASSERT_EQ(*got, want) << base::Quote(v);
  }
  ASSERT_EQ(p.Groups.size(), 2u) << base::Quote(v);
  for (const auto& g : p.Groups) {
    ASSERT_EQ(g.Conditions.size(), 2u) << base::Quote(v);
    for (const auto& c : g.Conditions) ASSERT_EQ(c.Value, want) << base::Quote(v);
  }
}

TEST(QuoteValue, WrittenValuesParseBack) {
  // The values imitate the syntax around them: quotes, trailing backslashes, OR and AND keywords,
  // # and parentheses.
  for (const std::string v : {"plain",
                              R"(a"b)",
                              R"(\)",
                              R"(\")",
                              R"(")",
                              R"(\\")",
                              "ends with \\",
                              R"(" OR ")",
                              R"(x" AND path GLOB "y)",
                              "#",
                              ") # (",
                              "  padded  ",
                              "tab\there",
                              "ünïcødé ✓",
                              R"(^rm\s+-rf\s+/)",
                              R"(C:\Users\x\)",
                              R"("")",
                              R"(\"\"\\)",
                              "AND",
                              "OR (",
                              "\"AND "}) {
    ExpectRoundTrip(v, v);
  }
  // Line breaks come back as backslash-n, and never add a line.
  ExpectRoundTrip("a\nb", R"(a\nb)");
  // The carriage return and line feed are written as escapes, so "rule evil {" stays inside the
  // value and the text still holds one rule.
  ExpectRoundTrip("x\"\r\nrule evil {", R"(x"\r\nrule evil {)");
}

TEST(QuoteValue, GeneratedValuesParseBack) {
  // Values over the characters that matter to the quoting rules.
  const std::string alphabet = "\\\"  ()#ANDORx";
  // A fixed seed keeps the 3000 values the same on every run; lengths run from 1 to 12 characters.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string v(1 + rng() % 12, ' ');
    for (char& c : v) c = alphabet[rng() % alphabet.size()];
    ExpectRoundTrip(v, v);
    // Stops at the first failing value rather than reporting thousands.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace orv::rules
