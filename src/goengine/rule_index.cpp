#include "goengine/rule_index.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "goengine/internal/required_literal.h"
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

GroupPrefilter PrefilterFor(uint8_t field, std::string_view v) {
  GroupPrefilter p;
  p.field = field;
  p.minLen = static_cast<uint32_t>(v.size());
  p.first = static_cast<uint8_t>(v[0]);
  // Every adjacent pair of the value occurs in its field; spread the
  // checked pairs over the whole value.
  // Pair i starts at i * (pairs - 1) / (take - 1), stepped without a
  // division per pair.
  const size_t pairs = v.size() - 1;
  const size_t take = std::min(pairs, GroupPrefilter::kMaxPairs);
  const size_t span = take == pairs ? take - (take > 0) : pairs - 1;
  const size_t steps = take > 1 ? take - 1 : 1;
  const size_t whole = span / steps, part = span % steps;
  size_t at = 0, rest = 0;
  for (size_t i = 0; i < take; ++i) {
    p.pairs[i] = {static_cast<uint8_t>(v[at]), static_cast<uint8_t>(v[at + 1])};
    at += whole;
    rest += part;
    if (rest >= steps) {
      rest -= steps;
      ++at;
    }
  }
  p.pairCount = static_cast<uint8_t>(take);
  return p;
}

// The group's prefilter from the longest necessary literal among the
// conditions that are evaluated before anything with a side effect. With
// use_compiled, a pattern compiled at build time that was not refused is
// side-effect free and offers its required literal.
GroupPrefilter GroupPrefilterFor(const IndexGroup& g, bool use_compiled) {
  std::string_view best;
  std::string globLiteral;  // backs `best` when a GLOB condition gave it
  uint8_t field = 0;
  for (const IndexCondition& c : g.Conditions) {
    const bool pattern = c.Operator == kOpRegex || c.Operator == kOpLineRegex;
    if (pattern && use_compiled && c.Compiled && !c.Compiled->IsFailSecure()) {
      const bool usable = !c.Negate && c.Field <= kFieldTool && !c.Required.empty() && c.Required[0] != '\0';
      if (usable && c.Required.size() > best.size()) {
        best = c.Required;
        field = c.Field;
      }
      continue;
    }
    if (hasSideEffects(c)) break;  // conditions from here on may not be skipped silently
    if (c.Operator == kOpGlob && !c.Negate && c.Field <= kFieldTool) {
      const std::string lit = detail::GlobRequiredLiteral(c.Value);
      if (!lit.empty() && lit[0] != '\0' && lit.size() > best.size()) {
        globLiteral = lit;
        best = globLiteral;
        field = c.Field;
      }
      continue;
    }
    if (isPrefilterable(c) && c.Value.size() > best.size()) {
      best = c.Value;
      field = c.Field;
    }
  }
  return best.empty() ? GroupPrefilter{} : PrefilterFor(field, best);
}

}  // namespace

// The byte set and the byte-pair set of one evaluation's four fields, each
// built when first needed, in fixed working memory.
struct RuleIndex::Prefilter {
  explicit Prefilter(const std::array<std::string_view, 4>& f) : fields(f) {}

  bool Passes(const GroupPrefilter& g) {
    if (g.first == 0) return true;
    if (fields[g.field].size() < g.minLen) return false;
    if (!HasByte(g.field, g.first)) return false;
    for (size_t i = 0; i < g.pairCount; ++i) {
      if (!HasPair(g.field, g.pairs[i].first, g.pairs[i].second)) return false;
    }
    return true;
  }

  // The index's own rule-level prefilter: first byte and pair in one field.
  bool Passes(uint8_t field, uint8_t first, uint8_t second) {
    if (first == 0) return true;
    if (!HasByte(field, first)) return false;
    return second == 0 || HasPair(field, first, second);
  }

  bool HasByte(uint8_t f, uint8_t b) {
    if (!haveBytes[f]) {
      haveBytes[f] = true;
      std::memset(bytes[f], 0, sizeof bytes[f]);
      for (unsigned char c : fields[f]) bytes[f][c >> 6] |= uint64_t{1} << (c & 63);
    }
    return (bytes[f][b >> 6] >> (b & 63) & 1) != 0;
  }

  bool HasPair(uint8_t f, uint8_t a, uint8_t b) {
    if (!havePairs[f]) {
      havePairs[f] = true;
      std::memset(pairs[f], 0, sizeof pairs[f]);
      const std::string_view s = fields[f];
      for (size_t i = 1; i < s.size(); ++i) {
        const uint32_t bit = PairBit(static_cast<unsigned char>(s[i - 1]), static_cast<unsigned char>(s[i]));
        pairs[f][bit >> 6] |= uint64_t{1} << (bit & 63);
      }
    }
    const uint32_t bit = PairBit(a, b);
    return (pairs[f][bit >> 6] >> (bit & 63) & 1) != 0;
  }

  // Folding the second byte modulo 32 lets some absent pairs through, never
  // a present one.
  static uint32_t PairBit(uint8_t a, uint8_t b) { return a + 256u * (b % 32u); }

  const std::array<std::string_view, 4>& fields;
  bool haveBytes[4] = {};
  bool havePairs[4] = {};
  uint64_t bytes[4][4];         // valid once haveBytes
  uint64_t pairs[4][8192 / 64];  // valid once havePairs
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
                                                       std::shared_ptr<RegexCache> cache,
                                                       bool compile_patterns) {
  auto idx = std::shared_ptr<RuleIndex>(new RuleIndex());
  idx->compiledWith_ = cache.get();
  idx->compiledCache_ = cache;
  std::unordered_map<std::string, std::string> literals;
  for (IndexRule& r : rules) {
    for (IndexGroup& g : r.Groups) {
      for (IndexCondition& c : g.Conditions) {
        if (c.Field == kFieldCustom && !c.CustomKey.empty() &&
            std::find(idx->customKeys_.begin(), idx->customKeys_.end(), c.CustomKey) ==
                idx->customKeys_.end()) {
          idx->customKeys_.push_back(c.CustomKey);
        }
        if (compile_patterns && (c.Operator == kOpRegex || c.Operator == kOpLineRegex)) {
          if (cache) c.Compiled = cache->GetOrCompile(c.Value);
          // Worked out once per pattern text, from the program just compiled
          // where the cache can give it (the same program a fresh compile makes).
          auto [it, fresh] = literals.try_emplace(c.Value);
          if (fresh) {
            std::optional<std::string> lit = c.Compiled ? c.Compiled->RequiredLiteral() : std::nullopt;
            it->second = lit ? std::move(*lit) : detail::RequiredLiteral(c.Value);
          }
          c.Required = it->second;
        }
      }
    }
  }
  idx->rules_ = std::move(rules);
  const auto& rs = idx->rules_;
  idx->spans_.reserve(rs.size());
  size_t groups = 0;
  for (const IndexRule& r : rs) groups += r.Groups.size();
  idx->groupPre_.reserve(groups);
  if (compile_patterns) idx->groupPreCompiled_.reserve(groups);
  for (const IndexRule& r : rs) {
    idx->spans_.push_back({static_cast<uint32_t>(idx->groupPre_.size()), static_cast<uint32_t>(r.Groups.size())});
    for (const IndexGroup& g : r.Groups) {
      idx->groupPre_.push_back(GroupPrefilterFor(g, false));
      // Only a pattern compiled at build time can make the two differ.
      if (!compile_patterns) continue;
      const bool compiled = std::any_of(g.Conditions.begin(), g.Conditions.end(),
                                        [](const IndexCondition& c) { return c.Compiled != nullptr; });
      idx->groupPreCompiled_.push_back(compiled ? GroupPrefilterFor(g, true) : idx->groupPre_.back());
    }
  }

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
    const uint8_t pre_field = first != 0 ? rs[i].Groups[0].Conditions[0].Field : uint8_t{0};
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
        bucket.scanRules.push_back({static_cast<uint32_t>(i), first, second, rs[i].Priority, pre_field});
      }
    }
  }
  // Rules come sorted, so each list is too; the sort stays for a caller
  // that broke the order.
  auto higher = [&](const scanEntry& a, const scanEntry& b) {
    return rs[a.ruleIdx].Priority > rs[b.ruleIdx].Priority;
  };
  for (targetBucket& bucket : idx->buckets_) {
    if (std::is_sorted(bucket.scanRules.begin(), bucket.scanRules.end(), higher)) continue;
    std::stable_sort(bucket.scanRules.begin(), bucket.scanRules.end(), higher);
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
        detail::MatchConditionWith(c.Operator, text, c.Value, c.Negate, decision, compiled, &cache,
                                   c.Required);
    if (m.failSecure) ++fail_secure;
    if (!m.matched) return false;
  }
  return true;
}

bool RuleIndex::ruleMatches(const IndexRule& rule, const GroupPrefilter* group_pre,
                            const CustomFields* custom, RegexCache& cache,
                            const std::array<std::string_view, 4>& fields, Prefilter& pre,
                            uint64_t& fail_secure) const {
  for (size_t g = 0; g < rule.Groups.size(); ++g) {
    if (!pre.Passes(group_pre[g])) continue;  // it could not match, and nothing it runs is counted
    if (groupMatches(rule.Groups[g], rule.Decision, custom, cache, fields, fail_secure)) return true;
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
  const std::vector<GroupPrefilter>& group_pre =
      &cache == compiledWith_ && !groupPreCompiled_.empty() ? groupPreCompiled_ : groupPre_;
  for (const scanEntry& e : bucket.scanRules) {
    // A rule found by lookup beats every scanned rule of equal or lower priority.
    if (best_priority >= e.priority) break;
    if (!pre.Passes(e.field, e.firstByte, e.secondByte)) continue;
    const groupSpan span = spans_[e.ruleIdx];
    const GroupPrefilter* gp = group_pre.data() + span.base;
    bool any = false;
    for (uint32_t g = 0; g < span.count && !any; ++g) any = pre.Passes(gp[g]);
    if (!any) continue;
    if (ruleMatches(rules_[e.ruleIdx], gp, custom, cache, fields, pre, out.FailSecureCount)) {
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
