#include "goengine/regex_cache.h"

#include <gtest/gtest.h>

#include "goengine/fail_secure.h"

namespace orv::goengine {
namespace {

TEST(GoengineRegexCache, NfaCacheServesCompiledPatterns) {
  auto cache = NewRegexCache();
  auto re = cache->GetOrCompile("rm\\s+-rf");
  EXPECT_FALSE(re->IsFailSecure());
  EXPECT_TRUE(re->Matches("sudo rm  -rf /"));
  EXPECT_FALSE(re->Matches("rm -r x"));

  auto broken = cache->GetOrCompile("(?i)rm");
  EXPECT_TRUE(broken->IsFailSecure());
  EXPECT_TRUE(broken->Matches("anything"));
  EXPECT_TRUE(broken->Matches(""));
  EXPECT_EQ(cache->FailSecureCount(), 2u);
  EXPECT_EQ(NewRegexCache()->FailSecureCount(), 0u) << "each cache counts on its own";

  cache->ResetForTest();
  EXPECT_EQ(cache->FailSecureCount(), 0u);
}

TEST(GoengineRegexCache, StubMatchesEverythingAndCountsRequests) {
  stubRegexCache stub;
  auto re = stub.GetOrCompile("abc");
  EXPECT_TRUE(re->IsFailSecure());
  EXPECT_TRUE(re->Matches("zzz"));
  stub.GetOrCompile("def");
  EXPECT_EQ(stub.FailSecureCount(), 2u) << "requests, not matches";
  stub.ResetForTest();
  EXPECT_EQ(stub.FailSecureCount(), 0u);
}

TEST(GoengineRegexCache, ProcessWideCacheIsAnNfaCacheUntilReplaced) {
  auto original = getCache();
  ASSERT_NE(original, nullptr);
  EXPECT_FALSE(original->GetOrCompile("^x$")->Matches("y"));
  EXPECT_EQ(getCache(), original);

  auto stub = std::make_shared<stubRegexCache>();
  SetRegexCache(stub);
  EXPECT_EQ(getCache(), stub);
  EXPECT_TRUE(getCache()->GetOrCompile("^x$")->Matches("y"));
  SetRegexCache(nullptr);
  ASSERT_NE(getCache(), nullptr) << "evaluators always find a cache";
  SetRegexCache(original);
  EXPECT_EQ(getCache(), original);
}

// A refused pattern must never make a rule allow more than it would with a
// working pattern: blocking rules fire, allowing rules don't, NOT included.
TEST(GoengineFailSecure, OutcomeNeverWidensARule) {
  struct Case {
    int decision;
    bool negate;
    bool raw;        // what to use in place of Matches()
    bool condition;  // the condition after negation
  } cases[] = {
      {kDecisionBlock, false, true, true},   {kDecisionBlock, true, false, true},
      {kDecisionAsk, false, true, true},     {kDecisionAsk, true, false, true},
      {kDecisionForce, false, true, true},   {kDecisionForce, true, false, true},
      {kDecisionAllow, false, false, false}, {kDecisionAllow, true, true, false},
      {kDecisionLog, false, false, false},   {kDecisionLog, true, true, false},
      {kDecisionShadow, false, false, false}, {kDecisionShadow, true, true, false},
      {42, false, false, false},             {-1, true, true, false},  // unknown reads as allow
  };
  for (const auto& c : cases) {
    const bool raw = FailSecureOutcome(c.decision, c.negate);
    EXPECT_EQ(raw, c.raw) << c.decision << " negate=" << c.negate;
    EXPECT_EQ(raw != c.negate, c.condition) << c.decision << " negate=" << c.negate;
    EXPECT_EQ(FailSecureConditionValue(c.decision), c.condition) << c.decision;
  }
  // The count is still kept: the engine calls Matches() (which ticks) and
  // replaces its answer when the pattern is fail-secure.
  auto cache = NewRegexCache();
  auto re = cache->GetOrCompile("(a|b)+");
  ASSERT_TRUE(re->IsFailSecure());
  const bool matched = re->Matches("c");
  EXPECT_TRUE(matched);
  EXPECT_FALSE(re->IsFailSecure() ? FailSecureOutcome(kDecisionAllow, false) : matched);
  EXPECT_EQ(cache->FailSecureCount(), 1u);
}

}  // namespace
}  // namespace orv::goengine
