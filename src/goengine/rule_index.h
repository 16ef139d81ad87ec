// The rule index: built once per load from the loaded rules (sorted by
// priority, highest first) and asked once per tool call for the first rule,
// by priority, that matches. Rules sit in six capability buckets by target;
// inside a bucket the single exact comparisons live in a hash table (one
// lookup per field), every other rule in a priority-ordered scan list behind
// prefilters on each field's bytes, byte pairs and length, which skip only
// what could neither match nor count a fail-secure answer. Immutable after
// BuildIndex, so any number of evaluations may share one index.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "goengine/fields.h"
#include "goengine/regex_cache.h"

namespace orv::goengine {

// Target numbers; a name outside the list reads as kTargetAny.
enum TargetNumber : uint8_t {
  kTargetExecution = 0,
  kTargetRead = 1,
  kTargetWrite = 2,
  kTargetEdit = 3,
  kTargetSearch = 4,
  kTargetAgent = 5,
  kTargetNetwork = 6,
  kTargetAny = 7,
};

// Severity numbers; a name outside the list reads as kSeverityWarning.
enum SeverityNumber : int {
  kSeverityError = 0,
  kSeverityWarning = 1,
  kSeverityInfo = 2,
};

struct IndexCondition {
  uint8_t Field = kFieldCommand;
  uint8_t Operator = 0;
  bool Negate = false;
  std::string Value;
  std::string CustomKey;  // the key of an "input." field
  // REGEX and LINE_REGEX: the pattern from the cache the index was built
  // with; null otherwise (or when built without a cache).
  std::shared_ptr<const Regex> Compiled;
  // REGEX and LINE_REGEX: bytes every match contains (may be empty).
  std::string Required;
};

// What one field of the call must hold before a group can match: at least
// minLen bytes, a first byte and up to kMaxPairs adjacent byte pairs of a
// literal the group needs. first 0: no prefilter.
struct GroupPrefilter {
  static constexpr size_t kMaxPairs = 8;
  uint8_t field = 0;
  uint32_t minLen = 0;
  uint8_t first = 0;
  uint8_t pairCount = 0;
  std::array<std::pair<uint8_t, uint8_t>, kMaxPairs> pairs{};
};

struct IndexGroup {
  std::vector<IndexCondition> Conditions;
};

// What a rule does besides its decision and message.
struct RuleActions {
  std::string Substitute;  // raw JSON
  std::string Run;         // raw JSON
  std::string Webhook;
};

struct IndexRule {
  std::string ID;
  uint8_t Priority = 0;
  int Decision = 0;
  int Severity = kSeverityWarning;
  uint8_t Target = kTargetAny;
  std::vector<IndexGroup> Groups;
  std::string Message;
  // Null when all three are empty, as for most rules: a process that loads
  // a few hundred rules for one call then touches that much less memory.
  std::shared_ptr<const RuleActions> Actions;
};

struct IndexEvalResult {
  int RuleIdx = -1;
  const IndexRule* Rule = nullptr;
  uint64_t FailSecureCount = 0;
};

// The capability buckets a rule target fills, as a bit mask.
uint8_t TargetToCapMask(uint8_t target);

// Key hash of the EQUALS table: wyhash of the field byte XOR wyhash of value.
uint64_t hashFieldValue(uint8_t field, std::string_view value);

class RuleIndex {
 public:
  // A pure EQUALS entry's rule position must stay below this marker.
  static constexpr uint32_t kEmptySlot = 65535;

  // rules must be sorted by priority, highest first. Patterns of REGEX and
  // LINE_REGEX conditions are compiled through cache when it is given, and
  // their required literals worked out; without compile_patterns neither
  // happens, and each pattern is compiled through the evaluation's cache
  // when a condition first needs it (same answers, no shortcut).
  static std::shared_ptr<const RuleIndex> BuildIndex(std::vector<IndexRule> rules,
                                                     std::shared_ptr<RegexCache> cache = nullptr,
                                                     bool compile_patterns = true);

  // fields: command, path, content, tool. custom may be null.
  IndexEvalResult Evaluate(uint8_t capability, const std::array<std::string_view, 4>& fields,
                           const CustomFields* custom, RegexCache& cache) const;

  // Rule i (in priority order, as the evaluation's RuleIdx counts).
  const IndexRule& rule(size_t i) const;
  size_t ruleCount() const { return ruleCount_; }

  // The index as bytes, for processes that each answer one call from the
  // same rules; none when a pattern was compiled at build time (a program
  // is not kept as bytes) or a text is too long for the layout.
  std::optional<std::string> Encode() const;
  // The index bytes from Encode describe, every part checked here; none
  // when they do not read. A rule is built from its bytes when an
  // evaluation first needs it, so the bytes (kept alive by owner) are read
  // in place and a rule no call reaches costs nothing.
  static std::shared_ptr<const RuleIndex> Decode(std::string_view bytes,
                                                 std::shared_ptr<const void> owner);
  // Whether some condition reads an "input." field, and which keys.
  bool NeedsCustomFields() const { return !customKeys_.empty(); }
  const std::vector<std::string>& CustomKeys() const { return customKeys_; }

  // For tests: where the rules of a capability went.
  std::vector<int> ScanListForTest(uint8_t capability) const;
  size_t EqualsEntriesForTest(uint8_t capability) const;

 private:
  struct equalsEntry {
    uint8_t field = 0;
    uint64_t keyHash = 0;
    std::string value;
    uint32_t ruleIdx = kEmptySlot;
    uint8_t priority = 0;
  };
  struct equalsTable {
    std::vector<equalsEntry> slots;
    uint64_t mask = 0;
    uint8_t fieldMask = 0;
    void insert(equalsEntry e);
    const equalsEntry* lookup(uint8_t field, std::string_view value) const;
  };
  struct scanEntry {
    uint32_t ruleIdx = 0;
    uint8_t firstByte = 0;
    uint8_t secondByte = 0;
    uint8_t priority = 0;  // the rule's, kept here so a skipped rule is never touched
    uint8_t field = 0;     // the field the prefilter bytes must occur in
  };
  // Where a rule's group prefilters start in the flat lists, and how many.
  struct groupSpan {
    uint32_t base = 0;
    uint32_t count = 0;
  };
  struct targetBucket {
    equalsTable equals;
    std::vector<scanEntry> scanRules;
  };
  struct Prefilter;

  bool ruleMatches(const IndexRule& rule, const GroupPrefilter* group_pre,
                   const CustomFields* custom, RegexCache& cache,
                   const std::array<std::string_view, 4>& fields, Prefilter& pre,
                   uint64_t& fail_secure) const;
  bool groupMatches(const IndexGroup& group, int decision, const CustomFields* custom,
                    RegexCache& cache, const std::array<std::string_view, 4>& fields,
                    uint64_t& fail_secure) const;

  std::array<targetBucket, kCapabilityCount> buckets_;
  std::vector<IndexRule> rules_;
  // Per group, in rule order: a prefilter valid whatever cache evaluates
  // (from literal conditions before any pattern or threat condition), and
  // one valid only with the patterns compiled at build time, where a pattern
  // that was not refused has no side effect and lends its required literal.
  std::vector<GroupPrefilter> groupPre_;
  std::vector<GroupPrefilter> groupPreCompiled_;
  std::vector<groupSpan> spans_;
  const RegexCache* compiledWith_ = nullptr;
  std::shared_ptr<RegexCache> compiledCache_;  // keeps compiledWith_ alive
  std::vector<std::string> customKeys_;
  size_t ruleCount_ = 0;

  // An index read from bytes: where each rule's bytes start, and the rules
  // built from them so far (under lazyMu_, each built once).
  std::string_view image_;
  std::shared_ptr<const void> imageOwner_;
  std::vector<uint32_t> ruleAt_;
  mutable std::mutex lazyMu_;
  mutable std::vector<std::unique_ptr<const IndexRule>> lazy_;
};

// True for a rule of exactly one group of exactly one non-negated EQUALS
// condition on command, path, content or tool.
bool isPureEquals(const IndexRule& rule);

// The prefilter bytes of a one-group, one-condition literal rule; (0, 0) for
// any other rule.
std::pair<uint8_t, uint8_t> rulePrefilterBytes(const IndexRule& rule);

}  // namespace orv::goengine
