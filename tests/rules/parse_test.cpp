#include <gtest/gtest.h>

#include "rules/rules.h"
#include "rules_testing.h"

namespace orv::rules {
namespace {

using testing::DescribeChanges;
using testing::DescribeGroups;
using testing::Lines;

// A valid rule with one directive line added after its condition.
std::string WithLine(std::string_view line) {
  return Lines({"rule r {", "  MESSAGE \"m\"", "  IF command CONTAINS \"x\"", line, "}"});
}

// On failure it records a non-fatal failure and returns a default ParsedRule, so one broken case
// does not stop the rest of a table.
ParsedRule ParseOne(const std::string& text, bool strict = false) {
  auto r = strict ? ParseRulesTextStrict(text, "t.rules") : ParseRulesText(text, "t.rules");
  if (!r) {
    ADD_FAILURE() << "parse failed: " << r.error().Error() << "\n" << text;
    return {};
  }
  if (r->size() != 1) {
    ADD_FAILURE() << "want one rule, got " << r->size();
    return {};
  }
  return (*r)[0];
}

// An empty want means the line leaves the field at its default: "enabled true",
// "severity\tWarning" (severity is lowercased, so Warning becomes the default warning), and "TAGS
// , ," with no real tag; LOG keeps the default log decision so only the target shows, and "DENY
// any" keeps the default any target so only the decision shows.
TEST(ParseDirectives, EachDirectiveSetsItsField) {
  // The base carries a comment line in the slot the directive will use, so it shares the line span
  // of every case and only the directive's own field can differ.
  const ParsedRule base = ParseOne(WithLine("# nothing"));
  ASSERT_EQ(base.ID, "r");
  struct Case {
    const char* line;
    const char* want;  // changes against the rule without the line
  } cases[] = {
      {"enabled false", "disabled"},
      {"enabled true", ""},
      {"priority 90", "prio=90"},
      {"priority 007", "prio=7"},
      {"priority 9223372036854775807", "prio=9223372036854775807"},
      {"severity error", "sev=\"error\""},
      {"severity INFO", "sev=\"info\""},
      {"severity\tWarning", ""},
      {"DENY execution", "dec=\"block\" tgt=\"execution\""},
      {"ALLOW read", "dec=\"allow\" tgt=\"read\""},
      {"LOG write", "tgt=\"write\""},
      {"SHADOW edit", "dec=\"shadow\" tgt=\"edit\""},
      {"DENY   network", "dec=\"block\" tgt=\"network\""},
      {"ALLOW\tagent", "dec=\"allow\" tgt=\"agent\""},
      {"LOG search", "tgt=\"search\""},
      {"DENY any", "dec=\"block\""},
      {"MESSAGE \"second wins\"", "msg=\"second wins\""},
      {"PROMPT \"Allow this?\"", "prompt=\"Allow this?\""},
      {"SUBSTITUTE \"{\\\"command\\\":\\\"ls\\\"}\"", "sub=\"{\\\"command\\\":\\\"ls\\\"}\""},
      {"CONTEXT \"use the wrapper\"", "ctx=\"use the wrapper\""},
      {"RUN \"notify-send hi\"", "run=\"notify-send hi\""},
      {"WEBHOOK \"https://example.test/h\"", "hook=\"https://example.test/h\""},
      {"CATEGORY supply-chain", "cat=\"supply-chain\""},
      {"CATEGORY house-rule2", "cat=\"house-rule2\""},  // unknown categories pass leniently
      {"TAGS a, ,b.c:1,x_y-z,", "tags=a,b.c:1,x_y-z"},
      {"TAGS , ,", ""},  // an empty list leaves the tags alone
      {"MESSAGE    \t\"spaced\"", "msg=\"spaced\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeChanges(ParseOne(WithLine(c.line)), base), c.want) << c.line;
  }
}

// ASK only passes block validation with a PROMPT and FORCE only with a SUBSTITUTE (see
// BlockValidationAtClosingLine), so each case supplies its companion line.
TEST(ParseDirectives, DecisionsWithTheirRequiredCompanions) {
  struct Case {
    std::vector<std::string_view> lines;
    const char* decision;
    const char* target;
  } cases[] = {
      {{"ASK execution", "PROMPT \"sure?\""}, "ask", "execution"},
      {{"FORCE execution", "SUBSTITUTE \"ls -la\""}, "force", "execution"},
  };
  for (const auto& c : cases) {
    // Built by hand rather than with WithLine because each case adds two lines.
    std::string text = "rule r {\nMESSAGE \"m\"\nIF command CONTAINS \"x\"\n";
    for (auto l : c.lines) text += std::string(l) + "\n";
    text += "}\n";
    const ParsedRule r = ParseOne(text);
    EXPECT_EQ(r.Decision, c.decision);
    EXPECT_EQ(r.Target, c.target);
  }
}

// Single-value directives keep the last value seen; "TAGS ," parses to an empty list and leaves
// the earlier "c" in place, and ALLOW write replaces both the decision and the target set by DENY
// read.
TEST(ParseDirectives, LaterLinesReplaceEarlierOnes) {
  const ParsedRule r = ParseOne(Lines({
      "rule r {",
      "  MESSAGE \"first\"",
      "  MESSAGE \"second\"",
      "  TAGS a,b",
      "  TAGS c",
      "  TAGS ,",
      "  priority 1",
      "  priority 2",
      "  DENY read",
      "  ALLOW write",
      "  IF path GLOB \"*.env\"",
      "}",
  }));
  EXPECT_EQ(r.Message, "second");
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"c"}));
  EXPECT_EQ(r.Priority, 2);
  EXPECT_EQ(r.Decision, "allow");
  EXPECT_EQ(r.Target, "write");
}

TEST(ParseText, DefaultsAndLineSpan) {
  auto r = ParseRulesText(Lines({"", "# a comment", "rule block-rm {", "IF command CONTAINS \"rm\"",
                                 "MESSAGE \"no\"", "}"}),
                          "proj.rules");
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(r->size(), 1u);
  const ParsedRule& p = (*r)[0];
  EXPECT_EQ(p.ID, "block-rm");
  EXPECT_EQ(p.Priority, 50);
  EXPECT_EQ(p.Severity, "warning");
  EXPECT_EQ(p.Decision, "log");
  EXPECT_EQ(p.Target, "any");
  EXPECT_TRUE(p.Enabled);
  EXPECT_FALSE(p.Ambient);
  EXPECT_EQ(p.SourceFile, "proj.rules");
  EXPECT_EQ(p.StartLine, 3);
  EXPECT_EQ(p.EndLine, 6);
  // CONTAINS carries operator tag 0, written after the slash by DescribeGroups.
  EXPECT_EQ(DescribeGroups(p.Groups), "(command CONTAINS/0 \"rm\")");
}

// A version comment counts only on the first non-blank line, where "version   001" reads as 1; a
// later "# version 2" or a differently worded first comment is an ordinary comment. An OR line
// starts a new group and each later AND is added to every group, so IF a / OR b / AND c gives (a &
// c) | (b & c), while inside one expression AND binds before OR.
TEST(ParseText, WholeTexts) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // "id:groups" per rule, joined by "; "
  } cases[] = {
      {"empty text", "", ""},
      {"blank and comment lines only", "\n  \n# one\n\t# two\n", ""},
      {"version 1 skipped",
       Lines({"# version 1", "rule a {", "MESSAGE \"m\"", "IF tool EQUALS \"Bash\"", "}"}),
       "a:(tool EQUALS/5 \"Bash\")"},
      {"version 1 after blank lines",
       "\n\n  #  version   001\nrule a {\nMESSAGE \"m\"\nIF tool "
       "EQUALS \"Bash\"\n}\n",
       "a:(tool EQUALS/5 \"Bash\")"},
      {"version 2 further down is a comment",
       Lines({"# policy", "# version 2", "rule a {", "MESSAGE \"m\"", "IF tool EQUALS \"B\"", "}"}),
       "a:(tool EQUALS/5 \"B\")"},
      {"other first comments are comments",
       Lines({"# version: 2", "# versions 2", "# version 2a", "rule a {", "MESSAGE \"m\"",
              "IF tool EQUALS \"B\"", "}"}),
       "a:(tool EQUALS/5 \"B\")"},
      {"IF, OR, AND apply to the chain",
       Lines({"rule a {", "MESSAGE \"m\"", "IF command CONTAINS \"a\"", "OR command CONTAINS \"b\"",
              "AND path GLOB \"c\"", "}"}),
       "a:(command CONTAINS/0 \"a\" & path GLOB/1 \"c\") | (command CONTAINS/0 \"b\" & path "
       "GLOB/1 \"c\")"},
      {"two IF lines are alternatives",
       Lines({"rule a {", "IF command CONTAINS \"a\"", "MESSAGE \"m\"", "IF command CONTAINS \"b\"",
              "}"}),
       "a:(command CONTAINS/0 \"a\") | (command CONTAINS/0 \"b\")"},
      {"AND binds tighter inside one expression",
       Lines({"rule a {", "MESSAGE \"m\"",
              "IF command CONTAINS \"a\" OR command CONTAINS \"b\" AND path GLOB \"c\"", "}"}),
       "a:(command CONTAINS/0 \"a\") | (command CONTAINS/0 \"b\" & path GLOB/1 \"c\")"},
      {"indentation and CRLF",
       "  rule a {\r\n\t\tMESSAGE \"m\"\r\n   IF tool EQUALS \"B\"  \r\n  }\r\n",
       "a:(tool EQUALS/5 \"B\")"},
      {"comment after a condition",
       Lines({"rule a {", "MESSAGE \"m\"", "IF (tool EQUALS \"B\") # only bash", "}"}),
       "a:(tool EQUALS/5 \"B\")"},
      {"same id twice, both kept",
       Lines({"rule a {", "MESSAGE \"m\"", "IF tool EQUALS \"1\"", "}", "rule a {", "MESSAGE \"m\"",
              "IF tool EQUALS \"2\"", "}"}),
       "a:(tool EQUALS/5 \"1\"); a:(tool EQUALS/5 \"2\")"},
      {"exception block skipped without checks",
       Lines({"rule a {", "MESSAGE \"m\"", "IF tool EQUALS \"B\"", "EXCEPTION ex-1 {",
              "anything at all", "OR nonsense", "}", "}"}),
       "a:(tool EQUALS/5 \"B\")"},
      {"long id and rule open spacing",
       "rule \t Long_ID-123   {\nMESSAGE \"m\"\nIF tool EQUALS \"B\"\n}",
       "Long_ID-123:(tool EQUALS/5 \"B\")"},
  };
  // Rules come back in source order, including two sharing one id.
  for (const auto& c : cases) {
    auto r = ParseRulesText(c.text, "t.rules");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Error();
    std::vector<std::string> got;
    for (const auto& p : *r) got.push_back(p.ID + ":" + DescribeGroups(p.Groups));
    EXPECT_EQ(base::Join(got, "; "), c.want) << c.name;
  }
}

// An AMBIENT rule with CONTEXT needs no IF, and its Groups stay empty.
TEST(ParseText, AmbientRules) {
  auto r = ParseRulesText(Lines({"rule know-1 {", "AMBIENT", "MESSAGE \"Build with make\"",
                                 "CONTEXT \"Run make, never cmake directly\"", "}"}),
                          "k.rules");
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].Ambient);
  EXPECT_TRUE((*r)[0].Groups.empty());
  EXPECT_EQ((*r)[0].Context, "Run make, never cmake directly");
}

TEST(ParseText, LenientAcceptsMissingBraceAtEnd) {
  // The text ends in a line feed but has no closing brace; the lenient parse closes the rule at
  // the end of the text instead of failing.
  auto r = ParseRulesText("rule a {\nMESSAGE \"m\"\nIF tool EQUALS \"B\"\n", "t.rules");
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].EndLine, 4);  // the empty line after the final line feed
}

TEST(ParseText, QuotedValuesUnescape) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"(MESSAGE "say \"hi\"")", R"(say "hi")"},
      {R"(MESSAGE "C:\\tmp\\x")", R"(C:\tmp\x)"},
      {R"(MESSAGE "ends in backslash \\")", R"(ends in backslash \)"},
      {R"(MESSAGE "keeps \n and \d")", R"(keeps \n and \d)"},
      {R"(MESSAGE "quote then backslash \\\"")", R"(quote then backslash \")"},
      {R"(MESSAGE "")", ""},
  };
  for (const auto& c : cases) {
    const std::string text =
        Lines({"rule r {", "IF tool EQUALS \"B\"", "MESSAGE \"fallback\"", c.line, "}"});
    auto r = ParseRulesText(text, "t");
    if (std::string_view(c.want).empty()) {
      ASSERT_FALSE(r);  // an empty MESSAGE replaces the earlier one, then fails validation
      EXPECT_EQ(r.error().msg(), "Rule \"r\" is missing MESSAGE");
      continue;
    }
    ASSERT_TRUE(r) << c.line << ": " << r.error().Error();
    EXPECT_EQ((*r)[0].Message, c.want) << c.line;
  }
}

// An empty file name renders as <input> and a line of 0 or below as ?. ParseFailure holds either a
// ParseError or a ParseLimitError: AsParseError is null for a limit, and ToError tags the result
// with kParseLimitErrorKind or kParseErrorKind so callers can tell them apart with base::Is.
TEST(ParseErrors, RenderFileAndLine) {
  EXPECT_EQ((ParseError{"a.rules", 3, "boom"}).Error(), "a.rules:3: boom");
  EXPECT_EQ((ParseError{"", 3, "boom"}).Error(), "<input>:3: boom");
  EXPECT_EQ((ParseError{"a", 0, "boom"}).Error(), "a:?: boom");
  EXPECT_EQ((ParseLimitError{"", -1, "x"}).Error(), "<input>:?: x");
  ParseFailure f(ParseLimitError{"f", 2, "m"});
  EXPECT_TRUE(f.IsLimit());
  EXPECT_EQ(f.AsParseError(), nullptr);
  EXPECT_EQ(f.ToError().message(), "f:2: m");
  EXPECT_TRUE(base::Is(f.ToError(), kParseLimitErrorKind));
  EXPECT_TRUE(base::Is(ParseFailure(ParseError{"f", 2, "m"}).ToError(), kParseErrorKind));
}

// strict selects ParseRulesTextStrict; every case fed through CheckErrors expects a plain parse
// error, never a limit error.
struct ErrorCase {
  const char* name;
  std::string text;
  const char* want;  // the rendered error, file "f.rules"
  bool strict = false;
};

// ASSERT_FALSE returns from this helper only, so a case that parses ends the remaining cases of
// its table while the test goes on.
void CheckErrors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto r = c.strict ? ParseRulesTextStrict(c.text, "f.rules") : ParseRulesText(c.text, "f.rules");
    ASSERT_FALSE(r) << c.name << " parsed";
    EXPECT_EQ(r.error().Error(), c.want) << c.name;
    EXPECT_FALSE(r.error().IsLimit()) << c.name;
  }
}

// A rule whose body lines are given, with a valid message and condition
// unless the case is about them.
std::string Rule(std::initializer_list<std::string_view> body) {
  std::string out = "rule r {\n";
  for (auto l : body) out += std::string(l) + "\n";
  return out + "}\n";
}

TEST(ParseErrors, FileLevelMessages) {
  CheckErrors({
      {"version 2", "# version 2\nrule r {\n}\n",
       "f.rules:1: Unsupported DSL version 2. Supported: 1"},
      {"version 0 after blanks", "\n\n#version 0\n",
       "f.rules:3: Unsupported DSL version 0. Supported: 1"},
      {"huge version", "# version 99999999999999999999999\n",
       "f.rules:1: Unsupported DSL version 99999999999999999999999. Supported: 1"},
      {"dot in id", "rule a.b {\n}\n", "f.rules:1: Expected \"rule <id> {\", got: \"rule a.b {\""},
      {"stray line", "\n  MESSAGE \"x\"  \n",
       "f.rules:2: Expected \"rule <id> {\", got: \"MESSAGE \\\"x\\\"\""},
      {"no brace", "rule a\n", "f.rules:1: Expected \"rule <id> {\", got: \"rule a\""},
      {"unterminated exception",
       "rule r {\nMESSAGE \"m\"\nIF tool EQUALS \"B\"\nEXCEPTION e {\nREASON x\n",
       "f.rules:6: Unterminated EXCEPTION block (missing closing })"},
  });
}

// Directive errors point at the directive's own line, 2 in Rule(). Severity is lowercased before
// the check, so "Critical" is reported as "critical"; 9223372036854775808 is one past the int64
// maximum and is refused like a sign or a trailing comment. Extra whitespace after DENY or
// severity is accepted, but "enabled  true" is not, and a rule line inside an open block is
// unknown syntax because blocks do not nest.
TEST(ParseErrors, DirectiveMessages) {
  CheckErrors({
      {"severity word", Rule({"severity Critical"}), "f.rules:2: Invalid severity: \"critical\""},
      {"priority comment", Rule({"priority 5 # high"}),
       "f.rules:2: Unknown syntax: \"priority 5 # high\""},
      {"priority sign", Rule({"priority -5"}), "f.rules:2: Unknown syntax: \"priority -5\""},
      {"priority overflow", Rule({"priority 9223372036854775808"}),
       "f.rules:2: Unknown syntax: \"priority 9223372036854775808\""},
      {"bad target", Rule({"DENY everything"}), "f.rules:2: Unknown syntax: \"DENY everything\""},
      {"third word", Rule({"DENY any now"}), "f.rules:2: Unknown syntax: \"DENY any now\""},
      {"lower-case decision", Rule({"deny any"}), "f.rules:2: Unknown syntax: \"deny any\""},
      {"enabled spelling", Rule({"enabled  true"}), "f.rules:2: Unknown syntax: \"enabled  true\""},
      {"comment after directive", Rule({"MESSAGE \"m\" # note"}),
       "f.rules:2: Unknown syntax: \"MESSAGE \\\"m\\\" # note\""},
      {"escaped last quote", Rule({R"(MESSAGE "m\")"}),
       R"(f.rules:2: Unknown syntax: "MESSAGE \"m\\\"")"},
      {"text after quote", Rule({R"(MESSAGE "a" "b")"}),
       R"(f.rules:2: Unknown syntax: "MESSAGE \"a\" \"b\"")"},
      {"keyword without value", Rule({"IF"}), "f.rules:2: Unknown syntax: \"IF\""},
      {"empty RUN", Rule({"RUN \"\""}), "f.rules:2: Rule \"r\" has empty RUN value"},
      {"empty WEBHOOK", Rule({"WEBHOOK \"\""}), "f.rules:2: Rule \"r\" has empty WEBHOOK value"},
      {"empty CONTEXT", Rule({"CONTEXT \"\""}), "f.rules:2: Rule \"r\" has empty CONTEXT value"},
      {"tag with space", Rule({"TAGS ok, not ok"}),
       "f.rules:2: Rule \"r\" has invalid TAG \"not ok\" — use letters, digits, and . _ : - only"},
      {"tag leading dot", Rule({"TAGS .hidden"}),
       "f.rules:2: Rule \"r\" has invalid TAG \".hidden\" — use letters, digits, and . _ : - only"},
      {"category capitals", Rule({"CATEGORY Supply"}),
       "f.rules:2: Unknown syntax: \"CATEGORY Supply\""},
      {"OR after a directive",
       Rule({"IF tool EQUALS \"a\"", "MESSAGE \"m\"", "OR tool EQUALS \"b\""}),
       "f.rules:4: OR condition must follow an IF condition"},
      {"AND first", Rule({"MESSAGE \"m\"", "AND tool EQUALS \"b\""}),
       "f.rules:3: AND condition must follow an IF condition"},
      {"next rule inside an open block",
       "rule a {\nMESSAGE \"m\"\nIF tool EQUALS \"a\"\nrule b {\n}\n",
       "f.rules:4: Unknown syntax: \"rule b {\""},
  });
}

TEST(ParseErrors, BlockValidationAtClosingLine) {
  CheckErrors({
      {"no message", Rule({"IF tool EQUALS \"a\""}), "f.rules:3: Rule \"r\" is missing MESSAGE"},
      {"no conditions", Rule({"MESSAGE \"m\""}), "f.rules:3: Rule \"r\" has no conditions (IF/OR)"},
      {"ambient with IF",
       Rule({"AMBIENT", "MESSAGE \"m\"", "CONTEXT \"c\"", "IF tool EQUALS \"a\""}),
       "f.rules:6: Ambient rule \"r\" cannot have IF/OR conditions — ambient rules carry "
       "knowledge, "
       "they never gate a tool call"},
      {"ambient without context", Rule({"AMBIENT", "MESSAGE \"m\""}),
       "f.rules:4: Ambient rule \"r\" must have a CONTEXT — that is the knowledge surfaced to the "
       "agent at session start"},
      {"ask without prompt", Rule({"ASK any", "MESSAGE \"m\"", "IF tool EQUALS \"a\""}),
       "f.rules:5: Rule \"r\" with ASK decision must have PROMPT"},
      {"ambient ask without prompt", Rule({"AMBIENT", "ASK any", "MESSAGE \"m\"", "CONTEXT \"c\""}),
       "f.rules:6: Rule \"r\" with ASK decision must have PROMPT"},
      {"force without substitute",
       Rule({"FORCE execution", "MESSAGE \"m\"", "IF tool EQUALS \"a\""}),
       "f.rules:5: Rule \"r\" with FORCE decision must have SUBSTITUTE"},
      {"force with empty substitute",
       Rule({"FORCE execution", "SUBSTITUTE \"\"", "MESSAGE \"m\"", "IF tool EQUALS \"a\""}),
       "f.rules:6: Rule \"r\" with FORCE decision must have SUBSTITUTE"},
      {"lenient unterminated still validated", "rule r {\nIF tool EQUALS \"a\"",
       "f.rules:2: Rule \"r\" is missing MESSAGE"},
      {"second rule fails, no rules returned",
       Rule({"MESSAGE \"m\"", "IF tool EQUALS \"a\""}) + "rule s {\nIF tool EQUALS \"a\"\n}\n",
       "f.rules:7: Rule \"s\" is missing MESSAGE"},
  });
}

}  // namespace
}  // namespace orv::rules
