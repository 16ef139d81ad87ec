#include "goengine/rule_index.h"

#include <algorithm>
#include <cstring>

#include "goengine/operators.h"
#include "goengine/wyhash.h"

namespace orv::goengine {
namespace {

constexpr size_t kMinEqualsCapacity = 16;

bool isLiteralOperator(uint8_t op) {
  switch (op) {
    case kOpContains:
    case kOpStartsWith:
    case kOpEndsWith:
    case kOpEquals:
    case kOpWord:
    case kOpLineContains:
      return true;
    default:
      return false;
  }
}

// A condition that can only hold when the bytes of its value occur, in
// order, inside its field.
bool isPrefilterable(const IndexCondition& c) {
  return !c.Negate && c.Field <= kFieldTool && isLiteralOperator(c.Operator) && !c.Value.empty() &&
         c.Value[0] != '\0';
}

// Conditions whose evaluation is visible beyond its answer: a pattern may
// be fail-secure (counted), a threat check asks the digest source.
bool hasSideEffects(const IndexCondition& c) {
  return c.Operator == kOpRegex || c.Operator == kOpLineRegex || c.Operator == kOpThreatMatch ||
         c.Operator == kOpThreatMatchAsk;
}

void SetGroupPrefilter(IndexGroup& g) {
  const IndexCondition* best = nullptr;
  for (const IndexCondition& c : g.Conditions) {
    if (hasSideEffects(c)) break;  // conditions from here on may not be skipped silently
    if (!isPrefilterable(c)) continue;
    if (best == nullptr || (best->Value.size() < 2 && c.Value.size() >= 2)) best = &c;
  }
  if (best == nullptr) return;
  g.PreFirst = static_cast<uint8_t>(best->Value[0]);
  g.PreSecond = best->Value.size() >= 2 ? static_cast<uint8_t>(best->Value[1]) : 0;
}

}  // namespace

// The byte set and the byte-pair set of one evaluation's four fields, each
// built when first needed, in fixed working memory.
struct RuleIndex::Prefilter {
  explicit Prefilter(const std::array<std::string_view, 4>& f) : fields(f) {}

  bool Passes(uint8_t first, uint8_t second) {
    if (first == 0) return true;
    if (!haveBytes) BuildBytes();
    if ((bytes[first >> 6] >> (first & 63) & 1) == 0) return false;
    if (second == 0) return true;
    if (!havePairs) BuildPairs();
    const uint32_t bit = first + 256u * (second % 32u);
    return (pairs[bit >> 6] >> (bit & 63) & 1) != 0;
  }

  void BuildBytes() {
    haveBytes = true;
    std::memset(bytes, 0, sizeof bytes);
    for (std::string_view f : fields) {
      for (unsigned char c : f) bytes[c >> 6] |= uint64_t{1} << (c & 63);
    }
  }

  void BuildPairs() {
    havePairs = true;
    std::memset(pairs, 0, sizeof pairs);
    for (std::string_view f : fields) {
      for (size_t i = 1; i < f.size(); ++i) {
        const uint32_t bit = static_cast<unsigned char>(f[i - 1]) +
                             256u * (static_cast<unsigned char>(f[i]) % 32u);
        pairs[bit >> 6] |= uint64_t{1} << (bit & 63);
      }
    }
  }

  const std::array<std::string_view, 4>& fields;
  bool haveBytes = false;
  bool havePairs = false;
  uint64_t bytes[4];         // valid once haveBytes
  uint64_t pairs[8192 / 64];  // valid once havePairs
};

uint8_t TargetToCapMask(uint8_t target) {
  switch (target) {
    case kTargetExecution:
      return 1u << kCapExecution;
    case kTargetRead:
      return 1u << kCapRead;
    case kTargetWrite:
    case kTargetEdit:
      return 1u << kCapWrite;
    case kTargetSearch:
      return 1u << kCapSearch;
    case kTargetAgent:
      return 1u << kCapAgent;
    case kTargetNetwork:
      return 1u << kCapNetwork;
    case kTargetAny:
      return (1u << kCapabilityCount) - 1;
    default:
      return 0;
  }
}

uint64_t hashFieldValue(uint8_t field, std::string_view value) {
  const char b = static_cast<char>(field);
  return wyhash(std::string_view(&b, 1)) ^ wyhash(value);
}

bool isPureEquals(const IndexRule& rule) {
  if (rule.Groups.size() != 1 || rule.Groups[0].Conditions.size() != 1) return false;
  const IndexCondition& c = rule.Groups[0].Conditions[0];
  return c.Operator == kOpEquals && !c.Negate && c.Field <= kFieldTool;
}

std::pair<uint8_t, uint8_t> rulePrefilterBytes(const IndexRule& rule) {
  if (rule.Groups.size() != 1 || rule.Groups[0].Conditions.size() != 1) return {0, 0};
  const IndexCondition& c = rule.Groups[0].Conditions[0];
  if (!isPrefilterable(c)) return {0, 0};
  return {static_cast<uint8_t>(c.Value[0]),
          c.Value.size() >= 2 ? static_cast<uint8_t>(c.Value[1]) : uint8_t{0}};
}

void RuleIndex::equalsTable::insert(equalsEntry e) {
  size_t i = e.keyHash & mask;
  while (true) {
    equalsEntry& s = slots[i];
    if (s.ruleIdx == kEmptySlot) {
      fieldMask |= static_cast<uint8_t>(1u << e.field);
      s = std::move(e);
      return;
    }
    if (s.field == e.field && s.keyHash == e.keyHash && s.value == e.value) {
      if (s.priority < e.priority) s = std::move(e);
      return;
    }
    i = (i + 1) & mask;
  }
}

const RuleIndex::equalsEntry* RuleIndex::equalsTable::lookup(uint8_t field,
                                                             std::string_view value) const {
  if (slots.empty() || field >= 8 || (fieldMask & (1u << field)) == 0) return nullptr;
  const uint64_t h = hashFieldValue(field, value);
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const equalsEntry& s = slots[i];
    if (s.ruleIdx == kEmptySlot) return nullptr;
    if (s.field == field && s.keyHash == h && s.value == value) return &s;
  }
}

std::shared_ptr<const RuleIndex> RuleIndex::BuildIndex(std::vector<IndexRule> rules,
                                                       std::shared_ptr<RegexCache> cache) {
  auto idx = std::shared_ptr<RuleIndex>(new RuleIndex());
  idx->compiledWith_ = cache.get();
  idx->compiledCache_ = cache;
  for (IndexRule& r : rules) {
    for (IndexGroup& g : r.Groups) {
      SetGroupPrefilter(g);
      for (IndexCondition& c : g.Conditions) {
        if (c.Field == kFieldCustom) idx->needsCustom_ = true;
        if (cache && (c.Operator == kOpRegex || c.Operator == kOpLineRegex)) {
          c.Compiled = cache->GetOrCompile(c.Value);
        }
      }
    }
  }
  idx->rules_ = std::move(rules);
  const auto& rs = idx->rules_;

  auto inTable = [&](size_t i) { return i < kEmptySlot && isPureEquals(rs[i]); };
  std::array<size_t, kCapabilityCount> equals_count{}, scan_count{};
  for (size_t i = 0; i < rs.size(); ++i) {
    const uint8_t mask = TargetToCapMask(rs[i].Target);
    for (size_t b = 0; b < kCapabilityCount; ++b) {
      if ((mask >> b & 1) == 0) continue;
      (inTable(i) ? equals_count : scan_count)[b]++;
    }
  }
  for (size_t b = 0; b < kCapabilityCount; ++b) {
    targetBucket& bucket = idx->buckets_[b];
    if (equals_count[b] > 0) {
      const size_t wanted = equals_count[b] * 3 / 2 + 1;
      size_t cap = kMinEqualsCapacity;
      while (cap < wanted) cap *= 2;
      bucket.equals.slots.assign(cap, equalsEntry{});
      bucket.equals.mask = cap - 1;
    }
    bucket.scanRules.reserve(scan_count[b]);
  }
  for (size_t i = 0; i < rs.size(); ++i) {
    const uint8_t mask = TargetToCapMask(rs[i].Target);
    const bool table = inTable(i);
    const auto [first, second] = table ? std::pair<uint8_t, uint8_t>{0, 0} : rulePrefilterBytes(rs[i]);
    for (size_t b = 0; b < kCapabilityCount; ++b) {
      if ((mask >> b & 1) == 0) continue;
      targetBucket& bucket = idx->buckets_[b];
      if (table) {
        const IndexCondition& c = rs[i].Groups[0].Conditions[0];
        bucket.equals.insert({.field = c.Field,
                              .keyHash = hashFieldValue(c.Field, c.Value),
                              .value = c.Value,
                              .ruleIdx = static_cast<uint32_t>(i),
                              .priority = rs[i].Priority});
      } else {
        bucket.scanRules.push_back({static_cast<uint32_t>(i), first, second});
      }
    }
  }
  for (targetBucket& bucket : idx->buckets_) {
    std::stable_sort(bucket.scanRules.begin(), bucket.scanRules.end(),
                     [&](const scanEntry& a, const scanEntry& b) {
                       return rs[a.ruleIdx].Priority > rs[b.ruleIdx].Priority;
                     });
  }
  return idx;
}

bool RuleIndex::groupMatches(const IndexGroup& group, int decision, const CustomFields* custom,
                             RegexCache& cache, const std::array<std::string_view, 4>& fields,
                             uint64_t& fail_secure) const {
  for (const IndexCondition& c : group.Conditions) {
    std::string_view text;
    if (c.Field <= kFieldTool) {
      text = fields[c.Field];
    } else if (c.Field == kFieldCustom && !c.CustomKey.empty() && custom != nullptr) {
      text = custom->Get(c.CustomKey);
    }
    // Patterns compiled at build time are only valid for the cache they came from.
    const Regex* compiled = &cache == compiledWith_ ? c.Compiled.get() : nullptr;
    const ConditionMatch m =
        detail::MatchConditionWith(c.Operator, text, c.Value, c.Negate, decision, compiled, &cache);
    if (m.failSecure) ++fail_secure;
    if (!m.matched) return false;
  }
  return true;
}

bool RuleIndex::ruleMatches(const IndexRule& rule, const CustomFields* custom, RegexCache& cache,
                            const std::array<std::string_view, 4>& fields, Prefilter& pre,
                            uint64_t& fail_secure) const {
  for (const IndexGroup& g : rule.Groups) {
    if (!pre.Passes(g.PreFirst, g.PreSecond)) continue;
    if (groupMatches(g, rule.Decision, custom, cache, fields, fail_secure)) return true;
  }
  return false;
}

IndexEvalResult RuleIndex::Evaluate(uint8_t capability,
                                    const std::array<std::string_view, 4>& fields,
                                    const CustomFields* custom, RegexCache& cache) const {
  IndexEvalResult out;
  if (capability >= kCapabilityCount) return out;
  const targetBucket& bucket = buckets_[capability];

  int best_priority = -1;
  int result = -1;
  if (!bucket.equals.slots.empty()) {
    for (uint8_t f = kFieldCommand; f <= kFieldTool; ++f) {
      if ((bucket.equals.fieldMask & (1u << f)) == 0) continue;
      const equalsEntry* hit = bucket.equals.lookup(f, fields[f]);
      if (hit != nullptr && hit->priority > best_priority) {
        best_priority = hit->priority;
        result = static_cast<int>(hit->ruleIdx);
      }
    }
  }

  Prefilter pre(fields);
  for (const scanEntry& e : bucket.scanRules) {
    const IndexRule& rule = rules_[e.ruleIdx];
    // A rule found by lookup beats every scanned rule of equal or lower priority.
    if (best_priority >= rule.Priority) break;
    if (!pre.Passes(e.firstByte, e.secondByte)) continue;
    if (ruleMatches(rule, custom, cache, fields, pre, out.FailSecureCount)) {
      result = static_cast<int>(e.ruleIdx);
      break;
    }
  }
  if (result >= 0) {
    out.RuleIdx = result;
    out.Rule = &rules_[result];
  }
  return out;
}

std::vector<int> RuleIndex::ScanListForTest(uint8_t capability) const {
  std::vector<int> out;
  if (capability >= kCapabilityCount) return out;
  for (const scanEntry& e : buckets_[capability].scanRules) out.push_back(static_cast<int>(e.ruleIdx));
  return out;
}

size_t RuleIndex::EqualsEntriesForTest(uint8_t capability) const {
  if (capability >= kCapabilityCount) return 0;
  size_t n = 0;
  for (const equalsEntry& e : buckets_[capability].equals.slots) n += e.ruleIdx != kEmptySlot;
  return n;
}

}  // namespace orv::goengine
