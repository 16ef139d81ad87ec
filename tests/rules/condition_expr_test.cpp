/*
 * Tests the condition grammar of a rule's IF line: which fields, operators, quoting and nesting
 * are accepted and which error each failure gives. ParseExpr wraps an expression in a one-rule
 * text. DescribeGroups prints the first rule's groups, with " | " between groups, " & " between
 * conditions, and the operator's code after "/".
 */
#include <gtest/gtest.h>

#include "rules/rules.h"
#include "rules_testing.h"

namespace orv::rules {
namespace {

using testing::DescribeGroups;

// Parses expr as the IF line (line 3) of a valid rule.
ParseResult ParseExpr(std::string_view expr) {
  // MESSAGE comes first so that the rule is valid apart from the expression under test.
  return ParseRulesText("rule r {\nMESSAGE \"m\"\nIF " + std::string(expr) + "\n}\n", "e.rules");
}

// Nested(64) must parse and Nested(65) must fail, which pins the depth limit exactly.
std::string Nested(int depth) {
  return std::string(depth, '(') + "command CONTAINS \"a\"" + std::string(depth, ')');
}

// AND binds tighter than OR, and AND over bracketed ORs distributes into one group per pair.
// (a|b)&(c|d) gives a&c, a&d, b&c, b&d in that order. Repeated conditions are kept, extra
// parentheses vanish, and tab, vertical tab, form feed and CR all count as white space.
TEST(ConditionExpr, Expansion) {
  const std::string a = "command CONTAINS \"a\"", b = "command CONTAINS \"b\"",
                    c = "command CONTAINS \"c\"", d = "command CONTAINS \"d\"";
  struct Case {
    std::string expr;
    const char* want;
  } cases[] = {
      {a, "(command CONTAINS/0 \"a\")"},
      {a + " OR " + b + " AND " + c,
       "(command CONTAINS/0 \"a\") | (command CONTAINS/0 \"b\" & command CONTAINS/0 \"c\")"},
      {"(" + a + " OR " + b + ") AND " + c,
       "(command CONTAINS/0 \"a\" & command CONTAINS/0 \"c\") | (command CONTAINS/0 \"b\" & "
       "command CONTAINS/0 \"c\")"},
      {"(" + a + " OR " + b + ") AND (" + c + " OR " + d + ")",
       "(command CONTAINS/0 \"a\" & command CONTAINS/0 \"c\") | (command CONTAINS/0 \"a\" & "
       "command CONTAINS/0 \"d\") | (command CONTAINS/0 \"b\" & command CONTAINS/0 \"c\") | "
       "(command CONTAINS/0 \"b\" & command CONTAINS/0 \"d\")"},
      {a + " AND " + a, "(command CONTAINS/0 \"a\" & command CONTAINS/0 \"a\")"},  // no de-dup
      {"((" + a + "))", "(command CONTAINS/0 \"a\")"},
      {Nested(64), "(command CONTAINS/0 \"a\")"},
      {"command\tCONTAINS\v\"a\"\fOR\r" + b,
       "(command CONTAINS/0 \"a\") | (command CONTAINS/0 \"b\")"},
  };
  for (const auto& c : cases) {
    auto r = ParseExpr(c.expr);
    ASSERT_TRUE(r) << c.expr << ": " << r.error().Error();
    EXPECT_EQ(DescribeGroups((*r)[0].Groups), c.want) << c.expr;
  }
}

// NOT before the field and NOT before the operator give the same negated condition. MATCHES shares
// REGEX's code 2. Fields under input. may have dotted, underscored names.
TEST(ConditionExpr, FieldsOperatorsAndNegation) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"NOT command CONTAINS \"a\"", "(NOT command CONTAINS/0 \"a\")"},
      {"command NOT CONTAINS \"a\"", "(NOT command CONTAINS/0 \"a\")"},
      {"path GLOB \"*.env\"", "(path GLOB/1 \"*.env\")"},
      {"command REGEX \"^rm\"", "(command REGEX/2 \"^rm\")"},
      {"command MATCHES \"^rm\"", "(command REGEX/2 \"^rm\")"},
      {"command STARTS_WITH \"git\"", "(command STARTS_WITH/3 \"git\")"},
      {"path ENDS_WITH \".pem\"", "(path ENDS_WITH/4 \".pem\")"},
      {"tool EQUALS \"Bash\"", "(tool EQUALS/5 \"Bash\")"},
      {"command WORD \"sudo\"", "(command WORD/6 \"sudo\")"},
      {"content LINE_CONTAINS \"TODO\"", "(content LINE_CONTAINS/7 \"TODO\")"},
      {"content LINE_REGEX \"^x\"", "(content LINE_REGEX/8 \"^x\")"},
      {"content LENGTH_GT \"100\"", "(content LENGTH_GT/9 \"100\")"},
      {"content LENGTH_LT \"abc\"", "(content LENGTH_LT/10 \"abc\")"},  // values are not checked
      {"content TOKENS_GT \"5\"", "(content TOKENS_GT/11 \"5\")"},
      {"content TOKENS_LT \"5\"", "(content TOKENS_LT/12 \"5\")"},
      {"command THREAT_MATCH \"x\"", "(command THREAT_MATCH/13 \"x\")"},
      {"command THREAT_MATCH_ASK \"x\"", "(command THREAT_MATCH_ASK/14 \"x\")"},
      {"input.url STARTS_WITH \"https\"", "(input.url STARTS_WITH/3 \"https\")"},
      {"input.a.b_c EQUALS \"1\"", "(input.a.b_c EQUALS/5 \"1\")"},
  };
  for (const auto& c : cases) {
    auto r = ParseExpr(c.expr);
    ASSERT_TRUE(r) << c.expr << ": " << r.error().Error();
    EXPECT_EQ(DescribeGroups((*r)[0].Groups), c.want) << c.expr;
  }
}

// \" inside a value becomes a plain quote. A quote followed directly by text stays part of the
// value. An even run of backslashes before a quote lets it close, each pair becoming one
// backslash. Regex escapes such as \d are kept as written, OR inside quotes is literal text, and a
// trailing # note is dropped. The value of "a" OR(x" runs on to the last quote.
TEST(ConditionExpr, QuotedValues) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {R"(command CONTAINS "say \"hi\"")", R"(say "hi")"},
      {R"(command CONTAINS "a"b")", R"(a"b)"},           // unescaped quote followed by text stays
      {R"(command CONTAINS "a\\")", R"(a\)"},            // an even run before the quote closes
      {R"(command REGEX "\d+\.txt$")", R"(\d+\.txt$)"},  // regex escapes kept
      {R"(command CONTAINS "x OR y")", "x OR y"},
      {R"(command CONTAINS "a" # trailing note)", "a"},
      {R"(command CONTAINS "a" OR(x")", R"(a" OR(x)"},  // OR must be followed by white space
      {R"(command CONTAINS "")", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseExpr(c.expr);
    ASSERT_TRUE(r) << c.expr << ": " << r.error().Error();
    ASSERT_EQ((*r)[0].Groups.size(), 1u) << c.expr;
    EXPECT_EQ((*r)[0].Groups[0].Conditions[0].Value, c.want) << c.expr;
  }
}

TEST(ConditionExpr, Errors) {
  // Builds the generic message from the trimmed, quoted input, as the parser is expected to report
  // it.
  auto invalid = [](std::string_view expr) {
    return "e.rules:3: Invalid condition: " + base::Quote(base::TrimSpace(expr)) +
           ". Expected: field [NOT] operator \"value\"";
  };
  // Operators and field names are case-sensitive, and a space must separate the operator from the
  // quote. NOT may not precede a bracket, and a dangling OR, empty brackets or a lone comment are
  // rejected. input. needs a key after the dot. 100000 open brackets give the same depth message
  // as 65. A # inside brackets hides the closing bracket, and AND( without a space leaves ")"
  // unconsumed.
  struct Case {
    std::string expr;
    std::string want;
  } cases[] = {
      {"command CONTAINS a", invalid("command CONTAINS a")},
      {"command contains \"a\"", invalid("command contains \"a\"")},
      {"command CONTAINS\"a\"", invalid("command CONTAINS\"a\"")},
      {"command \"a\"", invalid("command \"a\"")},
      {"command CONTAINS \"a", invalid("command CONTAINS \"a")},
      {"NOT (command CONTAINS \"a\")", invalid("NOT (command CONTAINS \"a\")")},
      {"()", invalid("()")},
      {"command CONTAINS \"a\" OR", invalid("command CONTAINS \"a\" OR")},
      {"# only a comment", invalid("# only a comment")},
      {"Command CONTAINS \"a\"", "e.rules:3: Invalid field: \"Command\""},
      {"input. CONTAINS \"a\"", "e.rules:3: Invalid field: \"input.\""},
      {"url CONTAINS \"a\"", "e.rules:3: Invalid field: \"url\""},
      {"NOT command NOT CONTAINS \"a\"",
       "e.rules:3: Invalid condition: duplicate NOT for field \"command\""},
      {Nested(65),
       "e.rules:3: Condition expression nested too deeply (max 64 levels of parentheses)"},
      {std::string(100000, '('),
       "e.rules:3: Condition expression nested too deeply (max 64 levels of parentheses)"},
      {"(command CONTAINS \"a\"", "e.rules:3: Unclosed \"(\" in condition expression"},
      {"(command CONTAINS \"a\" # note)", "e.rules:3: Unclosed \"(\" in condition expression"},
      {"command CONTAINS \"a\")", "e.rules:3: Unexpected trailing input: \")\""},
      {"command CONTAINS \"a\" AND(command CONTAINS \"b\")",
       "e.rules:3: Unexpected trailing input: \")\""},
  };
  for (const auto& c : cases) {
    auto r = ParseExpr(c.expr);
    ASSERT_FALSE(r) << c.expr;
    EXPECT_EQ(r.error().Error(), c.want) << c.expr;
  }
}

}  // namespace
}  // namespace orv::rules
