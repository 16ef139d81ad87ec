/*
 * Tests the nfaregex dialect and its compiler. It covers which patterns compile and what they
 * match, which are refused and with what message, and the unsafe-nesting rule that refuses before
 * parsing. It also checks the state layout of small programs, plus regressions for large classes,
 * nested lookaheads and positions past 65535. Most checks go through Compile and CompiledPattern.
 * The layout and unsafe-rule checks call the low-level compile on a CompiledRegex directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "nfaregex/nfaregex.h"
#include "nfaregex/program.h"

namespace orv::nfaregex {
namespace {

// Returns the low-level compile error message, or an empty string on success. The EXPECT ties the
// program's valid flag to success, so a failed compile never leaves a program marked valid.
std::string CompileError(std::string_view pattern) {
  CompiledRegex prog;
  auto st = compile(pattern, prog);
  EXPECT_EQ(st.has_value(), prog.valid) << pattern;
  return st ? "" : st.error().message();
}

// What the dialect accepts, reads literally, skips or treats specially:
// every pattern compiles, and matches exactly the "yes" inputs of its row.
TEST(NfaregexDialect, MatchesAsDefined) {
  // Matching is a search anywhere in the input unless ^ or $ pins it. Some rows are less obvious.
  // "a^b" never matches because ^ holds only at position 0, and $ does not match before a final
  // newline. In "^{a" the brace is read as a malformed quantifier skipped to the end of the
  // pattern, since no '}' follows. That leaves just "^", which matches "" and "b" alike.
  struct Case {
    std::string pattern;
    std::vector<std::string> yes;
    std::vector<std::string> no;
  } cases[] = {
      {"", {"", "abc"}, {}},
      {"b", {"abc", "b"}, {"", "ac"}},
      {"^b", {"bc"}, {"abc"}},
      {"a^b", {}, {"ab", "a^b"}},
      {"a$", {"ba", "a"}, {"a\n", "ab"}},
      {".", {"\r", "\x80", "\xff", std::string(1, '\0')}, {"\n", ""}},
      {"\\bfoo\\b", {"a foo b", "foo", "(foo)"}, {"afoo", "foobar", "foo_"}},
      {"a(?=b)", {"ab", "xab"}, {"ac", "a"}},
      {"a(?!b)", {"ac", "a"}, {"ab"}},
      {"\\d\\D", {"1a"}, {"12", "ab"}},
      {"^\\s+$", {" \t\n\r\f\v"}, {" a"}},
      {"\\S", {"a"}, {" \t\n"}},
      {"\\w\\W", {"_-", "z "}, {"a_1", "--"}},
      {"\\n\\r\\t", {"\n\r\t"}, {"nrt"}},
      // A backslash before any other byte makes it literal.
      {"\\.\\\\\\(\\[\\{\\*\\+\\?\\$\\^\\|", {".\\([{*+?$^|"}, {"a"}},
      {"^\\f\\v\\q\\0$", {"fvq0"}, {"\f\v"}},
      // Bracket classes.
      {"^[]a]$", {"]", "a"}, {"b"}},
      {"^[^]a]$", {"b"}, {"]", "a"}},
      {"^[a-]$", {"a", "-"}, {"b"}},
      {"^[-a]$", {"a", "-"}, {"b"}},
      {"^[!a]$", {"b", "!"}, {"a"}},
      // Inside brackets \d \w \s and their negations are their classes.
      {"^[\\d\\s]$", {"1", " ", "\t"}, {"d", "s", "a"}},
      {"^[\\w-]+$", {"a_Z9-", "w"}, {"a.b", "a b"}},
      {"^[\\D]$", {"a", "-", "\xff"}, {"0", "9"}},
      {"^[^\\d]$", {"a"}, {"5"}},
      {"^[\\W\\d]$", {"-", "7", " "}, {"a", "_"}},
      {"^[\\S]$", {"x", "\x7f"}, {" ", "\v"}},
      {"^[\\d-z]$", {"5", "-", "z"}, {"y"}},
      {"^[\\]\\\\\\-\\^]+$", {"]\\-^"}, {"a"}},
      {"^[\\n\\t]$", {"\n", "\t"}, {"n", "t"}},
      {"[z-a]", {}, {"a", "m", "z"}},
      {"^[a-cx]$", {"b", "x"}, {"d"}},
      // Groups, alternation, empty alternatives.
      {"^(ab|cd)$", {"ab", "cd"}, {"abcd", "ad"}},
      {"^(?:a|b|c)$", {"c"}, {"d"}},
      {"a|", {"", "x"}, {}},
      {"^()$", {""}, {"a"}},
      // Quantifiers, and quantifier bytes read as literals.
      {"^a*b+c?$", {"b", "aabbc"}, {"c", "abcc"}},
      {"*a", {"*a"}, {"a"}},
      {"^a**$", {"*", "aa*"}, {"aa"}},
      {"^a{2}{3}$", {"aa{3}"}, {"aaaaaa"}},
      {"{a", {"{a"}, {"a"}},
      {"^{a", {"", "b"}, {}},  // after a piece the brace is a (malformed) quantifier
      {"^a{2}*$", {"aa*"}, {"aaaa"}},
      // Counted repetition.
      {"^a{2,3}$", {"aa", "aaa"}, {"a", "aaaa"}},
      {"^a{2,}$", {"aa", std::string(30, 'a')}, {"a"}},
      {"^a{0,2}$", {"", "a", "aa"}, {"aaa"}},
      {"^a{0,}$", {"", "aaaa"}, {"b"}},
      {"^(?:ab){2}$", {"abab"}, {"ab", "ababab"}},
      {"^[ab]{3}$", {"aba", "bbb"}, {"ab", "abc"}},
      {"^a{1}$", {"a"}, {"aa"}},
      {"a{0}", {"", "b"}, {}},
      {"^a{0,0}b$", {"b"}, {"ab"}},
      {"^a{20}$", {std::string(20, 'a')}, {std::string(19, 'a'), std::string(21, 'a')}},
      // Malformed braces are skipped up to the next '}' and the piece stands once.
      {"^a{x}b$", {"ab"}, {"a{x}b"}},
      {"^a{}$", {"a"}, {"a{}"}},
      {"^a{,3}$", {"a"}, {"aaa"}},
      {"^a{2x}$", {"a"}, {"aa"}},
      {"^a{2,3", {"a"}, {"b"}},
      // Lookaheads, nested ones included.
      {"^(?=.*x)(?!.*y)", {"abx", "x"}, {"xy", "abc"}},
      {"(?=a(?=b))ab", {"ab", "xab"}, {"ac", "a"}},
      {"(?=a(?!x)).b", {"ab"}, {"axb", "ax"}},
      {"^(?!(?!a))a", {"a"}, {"b"}},
      {"(?=)", {"", "a"}, {}},
  };
  // Every row must compile; a refusal here would hide behind fail-secure matching, which accepts
  // everything.
  for (const Case& c : cases) {
    const CompiledPattern cp = Compile(c.pattern);
    ASSERT_TRUE(cp.ok()) << c.pattern << ": " << cp.error();
    for (const auto& in : c.yes) EXPECT_TRUE(cp.Matches(in)) << c.pattern << " on " << in;
    for (const auto& in : c.no) EXPECT_FALSE(cp.Matches(in)) << c.pattern << " on " << in;
  }
}

TEST(NfaregexDialect, RefusalsCarryTheirText) {
  // The 101-byte group repeated 20 times compiles to 2042 states (see the shape test below), and
  // one more byte per copy crosses the state limit.
  const std::string group101 = "(" + std::string(101, 'q') + "){20}";
  const std::string group102 = "(" + std::string(102, 'q') + "){20}";
  std::string many_classes;
  // 129 one-range classes exceed the class limit. 86 copies of \s at six ranges each give 516
  // ranges, which exceed the range limit while staying under the class limit.
  for (int i = 0; i < 129; ++i) many_classes += "[a]";
  std::string many_ranges;
  for (int i = 0; i < 86; ++i) many_ranges += "\\s";  // 516 ranges in 86 classes
  struct Case {
    std::string pattern;
    std::string_view want;  // empty: compiles
  } cases[] = {
      {"(?i)abc", kErrInvalid},
      {"(?P<n>a)", kErrInvalid},
      {"(?<=a)b", kErrInvalid},
      {"(?", kErrInvalid},
      {"(a", kErrInvalid},
      {"(?=a", kErrInvalid},
      {"(?:a", kErrInvalid},
      {"a)", kErrInvalid},
      {"[a", kErrInvalid},
      {"[]", kErrInvalid},
      {"[\\", kErrInvalid},
      {"a\\", kErrInvalid},
      {"a{3,2}", kErrInvalid},
      {"a{21}", kErrTooComplex},
      {"a{0,21}", kErrTooComplex},
      {"a{21,3}", kErrTooComplex},
      {"a{" + std::string(20, '9') + "}", kErrTooComplex},
      {"(a+)+", kErrTooComplex},
      {std::string(501, 'a'), kErrTooComplex},
      {std::string(500, 'a'), ""},
      {"a{20}", ""},
      {group101, ""},
      {group102, kErrTooComplex},
      {"(\\w\\w\\w\\w\\w\\w\\w){20}", kErrTooManyClasses},
      {many_classes, kErrTooManyClasses},
      {many_ranges, kErrTooManyRanges},
      // Constructs of other dialects are refused, never read as literals.
      {"a*?", "nfaregex: unsupported construct \"*?\""},
      {"a+?b", "nfaregex: unsupported construct \"+?\""},
      {"a??", "nfaregex: unsupported construct \"??\""},
      {"a{2,3}?", "nfaregex: unsupported construct \"{2,3}?\""},
      {"(a)\\1", "nfaregex: unsupported construct \"\\1\""},
      {"\\Aabc", "nfaregex: unsupported construct \"\\A\""},
      {"abc\\Z", "nfaregex: unsupported construct \"\\Z\""},
      {"abc\\z", "nfaregex: unsupported construct \"\\z\""},
      {"a\\Bb", "nfaregex: unsupported construct \"\\B\""},
      {"\\x41", "nfaregex: unsupported construct \"\\x\""},
      {"\\p{L}", "nfaregex: unsupported construct \"\\p\""},
      {"\\P{L}", "nfaregex: unsupported construct \"\\P\""},
      {"[\\x41]", "nfaregex: unsupported construct \"\\x\""},
      {"[^\\p{L}]", "nfaregex: unsupported construct \"\\p\""},
      {"\\\\1\\\\x", ""},  // escaped backslashes before 1 and x
      {"[\\d]{2}", ""},
  };
  // Each row is checked three ways: the low-level message, the CompiledPattern error, and a
  // fail-secure flag set exactly when the pattern is refused.
  for (const Case& c : cases) {
    EXPECT_EQ(CompileError(c.pattern), c.want) << c.pattern;
    const CompiledPattern cp = Compile(c.pattern);
    EXPECT_EQ(cp.error(), c.want) << c.pattern;
    EXPECT_EQ(cp.IsFailSecure(), !c.want.empty()) << c.pattern;
  }
}

TEST(NfaregexDialect, UnsafePatternRule) {
  // From the lists: a group followed by +, * or a brace count is unsafe when its text holds a
  // quantifier byte or |. This is judged on the text, so the '*' inside [*] and the '?' of "(?:"
  // both count. An outer ?, an escaped star, an unclosed group or no outer quantifier keeps a
  // pattern safe. Any pattern over 500 bytes is unsafe.
  for (const char* p : {"(a+)+", "(?:x|y){2}", "([*])+", "(a|b)*", "x(y(a?)z)*", "((?:a))+"}) {
    EXPECT_TRUE(isUnsafePattern(p)) << p;
    CompiledRegex prog;
    EXPECT_FALSE(compile(p, prog).has_value());
    EXPECT_TRUE(prog.unsafePat) << p;
    EXPECT_FALSE(prog.valid) << p;
    // The state list is still empty, so the refusal came before any state was emitted.
    EXPECT_TRUE(prog.states.empty()) << "refused before parsing: " << p;
  }
  for (const char* p : {"(ab)+", "(a+)?", "(\\*)+", "((a)|b)c", "(a|b)", "\\(a+\\)+", "(a+"}) {
    EXPECT_FALSE(isUnsafePattern(p)) << p;
  }
  EXPECT_FALSE(isUnsafePattern(std::string(500, '(')));
  EXPECT_TRUE(isUnsafePattern(std::string(501, 'a')));
}

// For "ab" the layout is a leading jump, one state per character, then the match. That is why ""
// takes 2 states. "^a|^b" is not marked anchored although every branch starts with ^, while "(^a)"
// is. "a{0}" still takes 4 states.
TEST(NfaregexProgram, ShapeOfSmallPrograms) {
  struct Case {
    const char* pattern;
    size_t states;
    bool anchored;
  } cases[] = {
      {"", 2, false},     {"ab", 4, false},   {"a|b", 7, false},
      {"^abc", 6, true},  {"(^a)", 5, true},  {"^a|^b", 9, false},
      {"a{0}", 4, false},
  };
  for (const auto& c : cases) {
    CompiledRegex prog;
    ASSERT_TRUE(compile(c.pattern, prog).has_value()) << c.pattern;
    EXPECT_EQ(prog.states.size(), c.states) << c.pattern;
    EXPECT_EQ(prog.anchored, c.anchored) << c.pattern;
    EXPECT_EQ(prog.states.back().op, Opcode::opMatch);
  }
  CompiledRegex ab;
  ASSERT_TRUE(compile("ab", ab).has_value());
  EXPECT_EQ(ab.states[0].op, Opcode::opJump);
  EXPECT_EQ(ab.states[1].op, Opcode::opChar);
  EXPECT_EQ(ab.states[1].c, 'a');
  EXPECT_EQ(ab.states[2].c, 'b');

  CompiledRegex group;
  ASSERT_TRUE(compile("(" + std::string(101, 'q') + "){20}", group).has_value());
  // 2042 states, the size the long-input differential test relies on as near the limit.
  EXPECT_EQ(group.states.size(), 2042u);
}

// Faults found so far, each named for what broke.
TEST(NfaregexFormerBugs, ClassOfMoreThan255RangesKeepsAllItsRanges) {
  // 301 ranges in one class: an 8-bit range count would wrap to 45 and lose 'b'.
  const std::string members = std::string(300, 'a') + "b";
  const CompiledPattern pos = Compile("^[" + members + "]$");
  ASSERT_TRUE(pos.ok()) << pos.error();
  // classLen holds the full count of 301, where an 8-bit count would have wrapped to 45.
  EXPECT_EQ(pos.program().classLen[0], 301);
  EXPECT_TRUE(pos.Matches("b"));
  EXPECT_TRUE(pos.Matches("a"));
  EXPECT_FALSE(pos.Matches("c"));
  const CompiledPattern neg = Compile("^[^" + members + "]$");
  EXPECT_FALSE(neg.Matches("b"));
  EXPECT_TRUE(neg.Matches("c"));
  // The largest class the limits allow: 497 ranges in one class still matches its last member.
  const CompiledPattern big = Compile("[" + std::string(496, 'a') + "z]");
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_TRUE(big.Matches("xyz"));
}

TEST(NfaregexFormerBugs, NestedLookaheadIsEvaluated) {
  EXPECT_TRUE(Compile("(?=a(?=b))ab").Matches("ab"));
  EXPECT_FALSE(Compile("(?=a(?=b))a.").Matches("ac"));
  EXPECT_TRUE(Compile("(?=a(?!x))ab").Matches("ab"));
  // On "ab" the inner (?!b) fails because b follows the a, so the outer lookahead fails too.
  EXPECT_FALSE(Compile("(?=a(?!b)).b").Matches("ab"));
  // Three levels: a digit, followed by a letter that is followed by '!'.
  const CompiledPattern deep = Compile("\\d(?=[a-z](?=!(?!!)))");
  EXPECT_TRUE(deep.Matches("1x!"));
  // "1x!!" fails at the deepest level: after the first '!', the negative lookahead (?!!) sees the
  // second one.
  EXPECT_FALSE(deep.Matches("1x!!"));
  EXPECT_FALSE(deep.Matches("1x?"));
}

TEST(NfaregexFormerBugs, PositionsPast65535) {
  // 65535 is the largest 16-bit value, so each input here puts a match or an assertion at
  // positions above it.
  const std::string pad(65535, 'x');
  struct Case {
    std::string pattern;
    std::string input;
    bool want;
  } cases[] = {
      {"ab", pad + "ab", true},               // match begins at 65535
      {"xab", pad + "ab", true},              // match spans 65534..65537
      {"^x*ab$", pad + "ab", true},           // one anchored attempt over 65537 bytes
      {"^x*b$", pad + "ab", false},
      {"\\bfoo\\b", std::string(65535, ' ') + "foo", true},
      {"^(?=x*ab$)x", pad + "ab", true},      // lookahead over the whole input
      {"^(?=x*b$)x", pad + "ab", false},
      {"(?=ab)", pad + "ab", true},
      {"x(?!x)", pad + "ab", true},
      {"^x{20}(?!x)", pad, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compile(c.pattern).Matches(c.input), c.want) << c.pattern;
  }
}

}  // namespace
}  // namespace orv::nfaregex
