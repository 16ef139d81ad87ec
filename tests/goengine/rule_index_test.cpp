/*
 * Checks how RuleIndex places rules and picks a winner. BuildIndex sorts rules into per-capability
 * buckets by target. It puts a rule whose only condition is a plain EQUALS into a lookup table and
 * all others into a scan list. Evaluate returns the winning rule and a fail-secure count. One
 * builds a single-condition blocking rule, and Winner runs a call through Evaluate and reports the
 * winning ID or "-".
 */
#include "goengine/rule_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "goengine/fail_secure.h"
#include "goengine/operators.h"

namespace orv::goengine {
namespace {

// The rule has one group holding one condition, and its decision is always kDecisionBlock.
IndexRule One(std::string id, uint8_t prio, uint8_t target, uint8_t field, uint8_t op,
              std::string value, bool negate = false) {
  IndexRule r;
  r.ID = std::move(id);
  r.Priority = prio;
  r.Decision = kDecisionBlock;
  r.Target = target;
  IndexCondition c;
  c.Field = field;
  c.Operator = op;
  c.Negate = negate;
  c.Value = std::move(value);
  r.Groups.push_back({.Conditions = {c}});
  return r;
}

struct Call {
  uint8_t cap;
  // Slot order matches the array passed to Evaluate.
  std::array<std::string, 4> f;  // command, path, content, tool
};

// The fail-secure count is written only when a pointer is given, which lets one variable be reused
// across calls.
std::string Winner(const RuleIndex& idx, const Call& call, RegexCache& cache,
                   uint64_t* fail_secure = nullptr) {
  const std::array<std::string_view, 4> f = {call.f[0], call.f[1], call.f[2], call.f[3]};
  const IndexEvalResult r = idx.Evaluate(call.cap, f, nullptr, cache);
  if (fail_secure != nullptr) *fail_secure = r.FailSecureCount;
  return r.Rule ? r.Rule->ID : "-";
}

class RuleIndexTest : public ::testing::Test {
 protected:
  std::shared_ptr<RegexCache> cache_ = NewRegexCache();
};

TEST_F(RuleIndexTest, CapabilityBuckets) {
  auto idx = RuleIndex::BuildIndex({One("edit", 50, kTargetEdit, kFieldPath, kOpContains, ".env"),
                                    One("write", 50, kTargetWrite, kFieldPath, kOpContains, ".pem"),
                                    One("net", 50, kTargetNetwork, kFieldCommand, kOpContains, "curl"),
                                    One("any", 40, kTargetAny, kFieldCommand, kOpContains, "curl"),
                                    One("odd", 90, 9, kFieldCommand, kOpContains, "")},
                                   cache_);
  // A rule aimed at edits still fires on a write call, so the edit target is among those the write
  // bucket takes.
  EXPECT_EQ(Winner(*idx, {kCapWrite, {"", "a/.env", "", "Write"}}, *cache_), "edit");
  EXPECT_EQ(Winner(*idx, {kCapWrite, {"", "k.pem", "", "Edit"}}, *cache_), "write");
  EXPECT_EQ(Winner(*idx, {kCapExecution, {"curl x", "", "", "Bash"}}, *cache_), "any")
      << "a network rule never applies to an execution call";
  EXPECT_EQ(Winner(*idx, {kCapNetwork, {"curl x", "", "", "WebFetch"}}, *cache_), "net");
  // Capability 6 has no bucket, so even the target-any rule does not reach it.
  EXPECT_EQ(Winner(*idx, {6, {"curl x", "", "", "X"}}, *cache_), "-");
  for (uint8_t cap = 0; cap < kCapabilityCount; ++cap) {
    // "odd" has the top priority and an empty CONTAINS value that matches any text, so it would
    // win wherever it was placed.
    for (int i : idx->ScanListForTest(cap)) EXPECT_NE(idx->rule(static_cast<size_t>(i)).ID, "odd") << "target 9 is in no bucket";
  }
}

TEST_F(RuleIndexTest, EqualsTableAgainstScannedRules) {
  // Equal priority: the EQUALS rule wins; one point higher, the scanned rule.
  auto tie = RuleIndex::BuildIndex({One("contains", 50, kTargetAny, kFieldCommand, kOpContains, "l"),
                                    One("equals", 50, kTargetAny, kFieldCommand, kOpEquals, "ls")},
                                   cache_);
  // Both rules match "ls" at priority 50; the table entry wins the tie.
  EXPECT_EQ(Winner(*tie, {kCapExecution, {"ls", "", "", "Bash"}}, *cache_), "equals");
  auto above = RuleIndex::BuildIndex({One("contains", 51, kTargetAny, kFieldCommand, kOpContains, "l"),
                                      One("equals", 50, kTargetAny, kFieldCommand, kOpEquals, "ls")},
                                     cache_);
  // Once the scanned rule is one point higher, it beats the table hit.
  EXPECT_EQ(Winner(*above, {kCapExecution, {"ls", "", "", "Bash"}}, *cache_), "contains");

  // Two EQUALS hits of equal priority: the lower field number (command) wins.
  auto fields = RuleIndex::BuildIndex({One("on-tool", 50, kTargetAny, kFieldTool, kOpEquals, "Bash"),
                                       One("on-command", 50, kTargetAny, kFieldCommand, kOpEquals, "ls")},
                                      cache_);
  EXPECT_EQ(Winner(*fields, {kCapExecution, {"ls", "", "", "Bash"}}, *cache_), "on-command");

  // Same field and value in one bucket: the first in priority order stays.
  auto dup = RuleIndex::BuildIndex({One("first", 50, kTargetAny, kFieldCommand, kOpEquals, "ls"),
                                    One("second", 50, kTargetExecution, kFieldCommand, kOpEquals, "ls")},
                                   cache_);
  EXPECT_EQ(Winner(*dup, {kCapExecution, {"ls", "", "", "Bash"}}, *cache_), "first");
  // The duplicate key keeps a single table entry, held by the first rule in priority order.
  EXPECT_EQ(dup->EqualsEntriesForTest(kCapExecution), 1u);

  // "ls " misses the exact-match table, so the scanned CONTAINS rule on "l" wins.
  EXPECT_EQ(Winner(*tie, {kCapExecution, {"ls ", "", "", "Bash"}}, *cache_), "contains");
}

TEST_F(RuleIndexTest, WhatGoesToTheScanList) {
  IndexRule two = One("two", 50, kTargetAny, kFieldCommand, kOpEquals, "ls");
  // A second, identical condition is enough to keep a rule out of the table.
  two.Groups[0].Conditions.push_back(two.Groups[0].Conditions[0]);
  IndexRule custom = One("custom", 50, kTargetAny, kFieldCustom, kOpEquals, "x");
  // A custom field needs a key, which the table doesn't use.
  custom.Groups[0].Conditions[0].CustomKey = "url";
  auto idx = RuleIndex::BuildIndex(
      {One("negated", 50, kTargetAny, kFieldCommand, kOpEquals, "ls", true), custom, two,
       One("pure", 50, kTargetAny, kFieldCommand, kOpEquals, "ls")},
      cache_);
  // Negated, custom and two-condition rules sit at positions 0, 1 and 2, and all are scanned. The
  // pure EQUALS rule at position 3 only appears in the table.
  EXPECT_EQ(idx->ScanListForTest(kCapExecution), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(idx->EqualsEntriesForTest(kCapExecution), 1u);
  // True because the custom-field rule is present.
  EXPECT_TRUE(idx->NeedsCustomFields());
}

TEST_F(RuleIndexTest, Prefilter) {
  // The prefilter is the value's first two bytes. A one-byte value gives 0 as the second byte, and
  // regex, negated or empty values give {0, 0}, meaning no prefilter.
  EXPECT_EQ(rulePrefilterBytes(One("a", 1, kTargetAny, kFieldCommand, kOpContains, "rm")),
            (std::pair<uint8_t, uint8_t>{'r', 'm'}));
  EXPECT_EQ(rulePrefilterBytes(One("a", 1, kTargetAny, kFieldCommand, kOpWord, "r")),
            (std::pair<uint8_t, uint8_t>{'r', 0}));
  EXPECT_EQ(rulePrefilterBytes(One("a", 1, kTargetAny, kFieldCommand, kOpRegex, "rm")),
            (std::pair<uint8_t, uint8_t>{0, 0}));
  EXPECT_EQ(rulePrefilterBytes(One("a", 1, kTargetAny, kFieldCommand, kOpContains, "rm", true)),
            (std::pair<uint8_t, uint8_t>{0, 0}));
  EXPECT_EQ(rulePrefilterBytes(One("a", 1, kTargetAny, kFieldCommand, kOpContains, "")),
            (std::pair<uint8_t, uint8_t>{0, 0}));

  // A fail-secure pattern in the group counts only when the group gets that
  // far: the literal condition before it decides first, prefiltered or not.
  IndexRule guarded = One("guarded", 50, kTargetAny, kFieldCommand, kOpContains, "rm");
  IndexCondition refused;
  refused.Field = kFieldCommand;
  refused.Operator = kOpRegex;
  refused.Value = "(?i)x";
  guarded.Groups[0].Conditions.push_back(refused);
  // Same conditions, with the refused regex moved ahead of the literal.
  IndexRule first_refused = guarded;
  first_refused.ID = "refused-first";
  std::swap(first_refused.Groups[0].Conditions[0], first_refused.Groups[0].Conditions[1]);
  // Built both with and without a cache, the winner and count must come out the same.
  for (bool with_cache : {true, false}) {
    auto idx = RuleIndex::BuildIndex({guarded}, with_cache ? cache_ : nullptr);
    uint64_t fs = 99;
    // "ls" lacks "rm", so the group fails before the refused regex is reached and nothing is
    // counted.
    EXPECT_EQ(Winner(*idx, {kCapExecution, {"ls", "", "", "Bash"}}, *cache_, &fs), "-");
    EXPECT_EQ(fs, 0u);
    // "rm -rf" passes the literal, so the refused regex runs. Under a blocking decision it counts
    // as true, giving a winner and one count.
    EXPECT_EQ(Winner(*idx, {kCapExecution, {"rm -rf", "", "", "Bash"}}, *cache_, &fs), "guarded");
    EXPECT_EQ(fs, 1u);
    auto idx2 = RuleIndex::BuildIndex({first_refused}, with_cache ? cache_ : nullptr);
    // Now the refused regex runs first and is counted, and then the "rm" literal fails on "ls".
    EXPECT_EQ(Winner(*idx2, {kCapExecution, {"ls", "", "", "Bash"}}, *cache_, &fs), "-");
    EXPECT_EQ(fs, 1u) << "the refused pattern ran before the literal failed";
  }
}

// The prefilter may only skip rules that could not match: a table of
// literal rules against calls, compared with evaluating every rule plainly.
TEST_F(RuleIndexTest, PrefilterNeverSkipsAMatch) {
  // The values cover swapped and mixed-case letters and bytes at 0x80 and above, so the prefilter
  // must compare exact bytes.
  const std::vector<std::string> values = {"rm", "r", "m", "rM", "mr", "-rf", "xz", "/etc", "a\x8d", "\xed" "a"};
  const std::vector<std::string> commands = {"rm -rf /", "sudo rm", "r m", "rmdir", "ls -la /etc", "farm",
                                              "", "x\nrm", "a\x8d", "\xed" "a", "rM"};
  const uint8_t ops[] = {kOpContains, kOpStartsWith, kOpEndsWith, kOpEquals, kOpWord, kOpLineContains};
  for (uint8_t op : ops) {
    for (const std::string& v : values) {
      auto idx = RuleIndex::BuildIndex({One("r", 50, kTargetAny, kFieldCommand, op, v)}, cache_);
      for (const std::string& cmd : commands) {
        // The plain answer comes straight from MatchCondition with no index in the way.
        const bool plain = MatchCondition(op, cmd, v, false, *cache_, kDecisionBlock).matched;
        EXPECT_EQ(Winner(*idx, {kCapExecution, {cmd, "", "", "Bash"}}, *cache_) == "r", plain)
            << "op " << int(op) << " value " << v << " command " << cmd;
      }
    }
  }
}

TEST_F(RuleIndexTest, EmptyIndexMatchesNothing) {
  auto idx = RuleIndex::BuildIndex({}, cache_);
  // All eight capability values, 0 to 7, must give no winner.
  for (uint8_t cap = 0; cap < 8; ++cap) {
    EXPECT_EQ(Winner(*idx, {cap, {"rm", "p", "c", "Bash"}}, *cache_), "-");
  }
}

}  // namespace
}  // namespace orv::goengine
