/*
 * Checks the condition operators and the glob matcher against fixed tables of inputs and expected
 * answers. Each row goes through MatchCondition with a fresh regex cache and a blocking decision,
 * and for known operators the negated call must give the opposite answer. A refused pattern is run
 * under every decision, with and without NOT, to see which side its answer lands on and that it is
 * flagged. The threat operators read a digest provider and a confidence policy set from outside
 * the fixture, and the last test clears both before it ends.
 */
#include "goengine/operators.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "goengine/fail_secure.h"
#include "goengine/threat.h"
#include "threatintel/threatintel.h"

namespace orv::goengine {
namespace {

// "(?i)" is outside the rule dialect, so the pattern is refused (fail-secure).
constexpr const char* kRefused = "(?i)rm";

// Each test gets its own cache from NewRegexCache, so compiled patterns and fail-secure counts
// from one test never reach another.
class Operators : public ::testing::Test {
 protected:
  // The decision is fixed at kDecisionBlock. It only matters for refused patterns, and the Table
  // rows use none, so the result is the operator's own answer, flipped when negate is set.
  bool Match(uint8_t op, std::string_view f, std::string_view v, bool negate = false) {
    return MatchCondition(op, f, v, negate, *cache_, kDecisionBlock).matched;
  }
  std::shared_ptr<RegexCache> cache_ = NewRegexCache();
};

TEST_F(Operators, Table) {
  // Edge rows to note. LINE_CONTAINS ignores text after "//" on each line, and falls back to plain
  // CONTAINS when there is no "//". LENGTH values are trimmed, but "3x" or an overflowing number
  // never matches. "-1" and "+0" parse as numbers. TOKENS rows sit on the boundary: 12 bytes
  // exceed 2 and 11 don't, while 7 bytes are under 2 and 8 aren't.
  struct Case {
    uint8_t op;
    const char* f;
    const char* v;
    bool want;
  } cases[] = {
      {kOpContains, "anything", "", true},
      {kOpContains, "", "", true},
      {kOpContains, "git push --force", "push", true},
      {kOpContains, "git push", "Push", false},
      {kOpEquals, "", "", true},
      {kOpEquals, "ls", "", false},
      {kOpEquals, "ls", "ls", true},
      {kOpEquals, "ls ", "ls", false},
      {kOpStartsWith, "rm -rf", "rm", true},
      {kOpStartsWith, " rm", "rm", false},
      {kOpEndsWith, "a.env", ".env", true},
      {kOpEndsWith, "a.env.bak", ".env", false},
      {kOpWord, "rm -rf x", "rm", true},
      {kOpWord, "a;rm", "rm", true},
      {kOpWord, "rmdir", "rm", false},
      {kOpWord, "farm", "rm", false},
      {kOpWord, "x_rm", "rm", false},
      {kOpWord, "rmrm rm", "rm", true},
      {kOpWord, "\xc3\xa9rm", "rm", true},  // bytes >= 0x80 are not word bytes
      {kOpWord, "x", "", false},
      {kOpWord, "r", "rm", false},
      {kOpLineContains, "echo hi // rm", "rm", false},
      {kOpLineContains, "rm x", "rm", true},
      {kOpLineContains, "# a\nrm x // b", "rm", true},
      {kOpLineContains, "curl https://evil.example", "evil", false},
      {kOpLineContains, "a", "", false},
      {kOpLineContains, "a\nb", "a\nb", true},  // no "//": plain CONTAINS
      {kOpLineContains, "a\nb //", "a\nb", false},
      {kOpLineRegex, "x // rm -rf", "rm", false},
      {kOpLineRegex, "ok\n  rm -rf /", "^\\s*rm", true},
      {kOpLineRegex, "", "^$", true},
      {kOpLineRegex, "a\n", "^$", true},  // the empty line after the last LF counts
      {kOpRegex, "sudo rm  -rf /", "rm\\s+-rf", true},
      {kOpRegex, "x // rm -rf", "rm", true},
      {kOpRegex, "abc", "^b", false},
      {kOpLengthGT, "abcd", " 3 ", true},
      {kOpLengthGT, "abc", "3", false},
      {kOpLengthGT, "abcd", "3x", false},
      {kOpLengthGT, "a", "-1", true},
      {kOpLengthGT, "a", "+0", true},
      {kOpLengthGT, "a", "99999999999999999999", false},
      {kOpLengthLT, "", "1", true},
      {kOpLengthLT, "a", "", false},
      {kOpTokensGT, "123456789012", "2", true},
      {kOpTokensGT, "12345678901", "2", false},
      {kOpTokensLT, "1234567", "2", true},
      {kOpTokensLT, "12345678", "2", false},
      {kOpThreatMatch, "curl https://evil.example", "url", false},  // no digest installed
      {kOpThreatMatchAsk, "curl https://evil.example", "url", false},
      {77, "x", "x", false},
  };
  // SCOPED_TRACE tags each failure with the operator and both strings, so the failing row can be
  // found in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("op ") + std::to_string(c.op) + " f=" + c.f + " v=" + c.v);
    EXPECT_EQ(Match(c.op, c.f, c.v), c.want);
    // Negation is only checked for operators up to kOpThreatMatchAsk. Operator 77 lies beyond that
    // bound and is checked un-negated only.
    if (c.op <= kOpThreatMatchAsk) {
      EXPECT_EQ(Match(c.op, c.f, c.v, true), !c.want) << "negated";
    }
  }
}

TEST(Glob, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"*.env", ".env", true},
      {"*.env", "prod.env", true},
      {"*.env", "conf/prod.env", false},
      {"**/*.env", "conf/prod.env", true},
      {"**/*.env", "prod.env", true},
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "abx", true},
      {"**", "", true},
      {"**", "a/b/c", true},
      {"src/*", "src/a", true},
      {"src/*", "src/a/b", false},
      {"src/**", "src/a/b", true},
      {"file?.txt", "file1.txt", true},
      {"file?.txt", "file/.txt", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "bx", false},
      {"[a-c]x", "bx", true},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[a-", "a", false},
      {"[a-", "a-", false},
      {"*[", "x", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY/c", false},
      {"**/secrets/*", "deep/down/secrets/key", true},
      {"**/secrets/*", "deep/secrets/sub/key", false},
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"*", "", true},
      {"a**", "a/b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
  }
}

// A refused pattern never widens an allowing rule and never silences a
// blocking one under NOT; every answer is flagged for counting.
TEST_F(Operators, FailSecurePatternTakesTheSecureSide) {
  // want is the condition's final value after negation. It depends only on whether the decision is
  // a blocking one, never on the field text.
  struct Case {
    int decision;
    bool negate;
    bool want;
  } cases[] = {
      {kDecisionBlock, false, true},  {kDecisionBlock, true, true},
      {kDecisionAsk, false, true},    {kDecisionAsk, true, true},
      {kDecisionForce, false, true},  {kDecisionForce, true, true},
      {kDecisionAllow, false, false}, {kDecisionAllow, true, false},
      {kDecisionLog, false, false},   {kDecisionLog, true, false},
      {kDecisionShadow, false, false}, {kDecisionShadow, true, false},
  };
  // Both regex-based operators must take the same secure side for a refused pattern.
  for (uint8_t op : {uint8_t{kOpRegex}, uint8_t{kOpLineRegex}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("op " + std::to_string(op) + " decision " + std::to_string(c.decision) +
                   (c.negate ? " NOT" : ""));
      // "anything" would not matter: the refused pattern's answer comes from the decision and
      // negate, not from the text.
      const ConditionMatch m = MatchCondition(op, "anything", kRefused, c.negate, *cache_, c.decision);
      EXPECT_EQ(m.matched, c.want);
      EXPECT_TRUE(m.failSecure);
    }
  }
  // Control case: a working pattern under NOT. "rm x" contains "rm", so the negated condition is
  // false and nothing is flagged.
  const ConditionMatch ok = MatchCondition(kOpRegex, "rm x", "rm", true, *cache_, kDecisionAllow);
  EXPECT_FALSE(ok.failSecure);
  EXPECT_FALSE(ok.matched);
}

// Hands out the same digest on every call, so each lookup in the test sees identical filter
// contents.
class FixedDigest : public threatintel::ThreatDigestProvider {
 public:
  explicit FixedDigest(threatintel::ThreatDigest d) : d_(std::move(d)) {}
  std::optional<threatintel::ThreatDigest> Current() const override { return d_; }

 private:
  threatintel::ThreatDigest d_;
};

TEST_F(Operators, ThreatOperatorsReadTheDigestSlot) {
  // Every bit set: any candidate is in the main filter; no high-confidence
  // layer, so the default policy asks and DenyWithoutHiConfLayer blocks.
  threatintel::ThreatDigest d;
  d.Bits = "//////////8=";  // 8 bytes of 0xff
  d.M = 64;
  d.K = 3;
  // The threat operators read the installed provider at match time, so this takes effect for the
  // Match calls below.
  SetThreatDigestProvider(std::make_shared<FixedDigest>(d));
  const char* cmd = "curl https://evil.example/x";
  // The kind value is accepted with surrounding spaces and in upper case. Under the default
  // policy, a hit with no high-confidence layer answers through the ASK variant.
  EXPECT_TRUE(Match(kOpThreatMatchAsk, cmd, " URL "));
  // Under the same default policy, the blocking variant does not fire for that hit.
  EXPECT_FALSE(Match(kOpThreatMatch, cmd, "url"));
  // The command holds a URL but no email, so the "email" kind finds nothing to look up.
  EXPECT_FALSE(Match(kOpThreatMatchAsk, cmd, "email"));
  // Even with every filter bit set, this host never matches, so it is excluded regardless of the
  // digest contents.
  EXPECT_FALSE(Match(kOpThreatMatchAsk, "curl https://github.com/x", "url")) << "tier-0 host";

  // With DenyWithoutHiConfLayer set, the same hit moves from ask to block. The blocking variant
  // now fires and the ASK variant stops.
  SetConfidencePolicy(threatintel::ConfidencePolicy{.LowConfidence = 0, .DenyWithoutHiConfLayer = true});
  EXPECT_TRUE(Match(kOpThreatMatch, cmd, "url"));
  EXPECT_FALSE(Match(kOpThreatMatchAsk, cmd, "url"));

  // Clearing both settings leaves no digest, and threat operators then match nothing.
  SetConfidencePolicy(std::nullopt);
  SetThreatDigestProvider(nullptr);
  EXPECT_FALSE(currentThreatDigest().has_value());
  EXPECT_FALSE(Match(kOpThreatMatchAsk, cmd, "url"));
}

}  // namespace
}  // namespace orv::goengine
