/*
 * Builds and evaluates a per-capability index of rules, and writes it to and reads it from a flat
 * byte image. BuildIndex compiles pattern conditions, works out the required literals and
 * per-group byte prefilters, then files each rule under every capability its target covers: a rule
 * that is one unnegated EQUALS goes into an open-addressing hash table, and the rest go into a
 * scan list ordered by priority. Evaluate looks up the table first, then walks the scan list until
 * a rule matches or no remaining rule can outrank the table hit, skipping rules and groups whose
 * literal bytes cannot be in the fields. Decode checks the whole image up front and builds each
 * rule only when an evaluation first reaches it. Encode refuses an index that was decoded or holds
 * compiled patterns.
 */
#include "goengine/rule_index.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "goengine/internal/image_bytes.h"
#include "goengine/internal/required_literal.h"
#include "goengine/operators.h"
#include "goengine/wyhash.h"

namespace orv::goengine {
namespace {

// Smallest equals-table size. Tables grow from here by doubling, and Decode refuses a smaller one.
constexpr size_t kMinEqualsCapacity = 16;

// Operators that can only hold when the value's bytes appear contiguously in the field, so a field
// missing any byte or adjacent byte pair of the value cannot match.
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
  // Negated conditions hold when the value is absent, and custom fields are outside the four-field
  // array, so both are left out. A value starting with NUL is also left out, because a first byte
  // of 0 is what Passes takes to mean "no prefilter".
  return !c.Negate && c.Field <= kFieldTool && isLiteralOperator(c.Operator) && !c.Value.empty() &&
         c.Value[0] != '\0';
}

// Conditions whose evaluation is visible beyond its answer: a pattern may
// be fail-secure (counted), a threat check asks the digest source.
bool hasSideEffects(const IndexCondition& c) {
  return c.Operator == kOpRegex || c.Operator == kOpLineRegex || c.Operator == kOpThreatMatch ||
         c.Operator == kOpThreatMatchAsk;
}

// v must be non-empty, since v[0] is read. A one-byte value gives no pairs, only the first byte
// and the minimum length.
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
  // span is the start of the last pair and steps is the number of gaps between taken pairs; whole
  // and part are their quotient and remainder, and rest carries the remainder. Example: a 10-byte
  // value with take 4 has pairs 9, span 8, steps 3, whole 2, part 2, so the pairs start at 0, 2, 5
  // and 8, the same as i*8/3. When every pair is taken, whole is 1 and part is 0, so all pairs are
  // checked in order.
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
  // Keeps the longest literal that every match of its condition must contain, since a longer
  // literal rules out more fields.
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
      // A compiled pattern that was not refused does not end the walk, so literal conditions after
      // it can still supply the prefilter.
      continue;
    }
    if (hasSideEffects(c)) break;  // conditions from here on may not be skipped silently
    // An unnegated glob on one of the four fields offers the literal GlobRequiredLiteral derives
    // from its pattern. That literal is copied into globLiteral because lit goes out of scope at
    // the end of this step, while best must stay valid.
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
  // Holds a reference to the caller's fields array, so it must not outlive the Evaluate call that
  // created it.
  explicit Prefilter(const std::array<std::string_view, 4>& f) : fields(f) {}

  // A group can match only if its field is at least minLen long and holds the first byte and every
  // sampled pair. Any miss rules the group out without running its conditions.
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

  // bytes[f] is a 256-bit set of the bytes present in field f. It is filled on the first query, so
  // fields that are never asked about cost nothing. Byte b sits in word b>>6 at bit b&63.
  bool HasByte(uint8_t f, uint8_t b) {
    if (!haveBytes[f]) {
      haveBytes[f] = true;
      std::memset(bytes[f], 0, sizeof bytes[f]);
      for (unsigned char c : fields[f]) bytes[f][c >> 6] |= uint64_t{1} << (c & 63);
    }
    return (bytes[f][b >> 6] >> (b & 63) & 1) != 0;
  }

  // pairs[f] records every adjacent byte pair of field f and is built on the first query, in the
  // same way as bytes[f]. A field shorter than two bytes has no pairs, so every pair lookup on it
  // fails.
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

  // The four evaluation fields, indexed by field number from 0 up to kFieldTool.
  const std::array<std::string_view, 4>& fields;
  bool haveBytes[4] = {};
  bool havePairs[4] = {};
  uint64_t bytes[4][4];         // valid once haveBytes
  // 8192 bits hold 256 first bytes times 32 folded second bytes, so the largest index PairBit can
  // give, 255 + 256*31 = 8191, fits.
  uint64_t pairs[4][8192 / 64];  // valid once havePairs
};

// Maps a rule target to the capability buckets it belongs to. Write and edit share one bucket, and
// kTargetAny sets every capability bit. An unknown target gives 0, so that rule is placed in no
// bucket and is never evaluated.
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

// Hashes the field byte and the value separately and XORs the two, so the field takes part in the
// key and the same text on different fields is stored as separate entries.
uint64_t hashFieldValue(uint8_t field, std::string_view value) {
  const char b = static_cast<char>(field);
  return wyhash(std::string_view(&b, 1)) ^ wyhash(value);
}

// A rule whose whole test is one unnegated EQUALS on one of the four fields. Such rules are
// answered by a hash lookup and are never scanned.
bool isPureEquals(const IndexRule& rule) {
  if (rule.Groups.size() != 1 || rule.Groups[0].Conditions.size() != 1) return false;
  const IndexCondition& c = rule.Groups[0].Conditions[0];
  return c.Operator == kOpEquals && !c.Negate && c.Field <= kFieldTool;
}

// For a single-condition rule with a prefilterable literal, returns the literal's first byte and
// its second byte, with 0 as the second when the literal is one byte long. {0, 0} means the rule
// has no rule-level prefilter.
std::pair<uint8_t, uint8_t> rulePrefilterBytes(const IndexRule& rule) {
  if (rule.Groups.size() != 1 || rule.Groups[0].Conditions.size() != 1) return {0, 0};
  const IndexCondition& c = rule.Groups[0].Conditions[0];
  if (!isPrefilterable(c)) return {0, 0};
  return {static_cast<uint8_t>(c.Value[0]),
          c.Value.size() >= 2 ? static_cast<uint8_t>(c.Value[1]) : uint8_t{0}};
}

// Uses linear probing, and BuildIndex sizes the table so a free slot always remains, which keeps
// this loop finite. For a duplicate field and value only the higher priority is kept. On a tie the
// entry already present stays, and since rules are inserted in index order, that is the lower
// index. fieldMask gains a bit only when a new slot is filled.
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
  // fieldMask has eight bits, so a field number of 8 or more cannot be present. The mask also
  // avoids hashing a field no entry uses. The probe ends at the first empty slot, which a table
  // with fewer entries than slots always has.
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
  // Evaluate compares compiledWith_ with the evaluating cache by address. Holding compiledCache_
  // keeps that cache alive, so its address cannot pass to another cache while this index exists.
  auto idx = std::shared_ptr<RuleIndex>(new RuleIndex());
  idx->compiledWith_ = cache.get();
  idx->compiledCache_ = cache;
  // Required literal per distinct pattern text, so a pattern repeated across conditions is
  // analysed once.
  std::unordered_map<std::string, std::string> literals;
  for (IndexRule& r : rules) {
    for (IndexGroup& g : r.Groups) {
      for (IndexCondition& c : g.Conditions) {
        // customKeys_ collects each distinct custom key once, in first-seen order.
        if (c.Field == kFieldCustom && !c.CustomKey.empty() &&
            std::find(idx->customKeys_.begin(), idx->customKeys_.end(), c.CustomKey) ==
                idx->customKeys_.end()) {
          idx->customKeys_.push_back(c.CustomKey);
        }
        // With no cache, Compiled stays empty and the literal is worked out from the pattern text
        // alone.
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
  idx->ruleCount_ = idx->rules_.size();
  const auto& rs = idx->rules_;
  idx->spans_.reserve(rs.size());
  size_t groups = 0;
  for (const IndexRule& r : rs) groups += r.Groups.size();
  idx->groupPre_.reserve(groups);
  if (compile_patterns) idx->groupPreCompiled_.reserve(groups);
  for (const IndexRule& r : rs) {
    // spans_[i] holds rule i's first index into the flat groupPre_ vector and its group count.
    idx->spans_.push_back({static_cast<uint32_t>(idx->groupPre_.size()), static_cast<uint32_t>(r.Groups.size())});
    for (const IndexGroup& g : r.Groups) {
      idx->groupPre_.push_back(GroupPrefilterFor(g, false));
      // Only a pattern compiled at build time can make the two differ.
      if (!compile_patterns) continue;
      const bool compiled = std::any_of(g.Conditions.begin(), g.Conditions.end(),
                                        [](const IndexCondition& c) { return c.Compiled != nullptr; });
      // A group without compiled conditions would get the same prefilter twice, so the one just
      // built is reused.
      idx->groupPreCompiled_.push_back(compiled ? GroupPrefilterFor(g, true) : idx->groupPre_.back());
    }
  }

  // A rule index must fit an entry's ruleIdx without equalling kEmptySlot, the empty-slot marker.
  // Any rule beyond that limit is scanned instead of going into the table.
  auto inTable = [&](size_t i) { return i < kEmptySlot && isPureEquals(rs[i]); };
  // First pass: counts the rules per capability, to size each hash table and reserve each scan
  // list.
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
      // Capacity is the smallest power of two from 16 up that is at least 1.5 times the entry
      // count plus one. This keeps the load under two thirds and at least one slot free. For
      // example, 10 entries want 16 and get 16, while 11 entries want 17 and get 32.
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
    // Rules in the table need no scan prefilter. pre_field is only meaningful when first is
    // non-zero, and in that case the rule has exactly the one condition rulePrefilterBytes looked
    // at.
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
    // stable_sort keeps rule-index order among rules of equal priority, so the lower index is
    // tried first.
    std::stable_sort(bucket.scanRules.begin(), bucket.scanRules.end(), higher);
  }
  return idx;
}

// A group's conditions are ANDed in order. The first non-match returns, so later conditions, and
// any fail-secure counts they would add, are never reached. text stays empty for a custom field
// with no key or no CustomFields, and for any other field number.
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

// Groups are ORed: the rule matches on the first group that passes its prefilter and then matches.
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

// An out-of-range capability returns the default result. The equals table is queried on each field
// it uses. The highest priority wins, and when two fields give equal priorities the earlier field
// in field order stays.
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

  // One lazy byte and pair cache per call, shared by every rule and group checked below.
  Prefilter pre(fields);
  // Prefilters that lean on build-time compiled patterns only hold when evaluating with the same
  // cache that compiled them.
  const std::vector<GroupPrefilter>& group_pre =
      &cache == compiledWith_ && !groupPreCompiled_.empty() ? groupPreCompiled_ : groupPre_;
  for (const scanEntry& e : bucket.scanRules) {
    // A rule found by lookup beats every scanned rule of equal or lower priority.
    if (best_priority >= e.priority) break;
    // The cheap rule-level byte check runs before any group prefilter is looked at.
    if (!pre.Passes(e.field, e.firstByte, e.secondByte)) continue;
    const groupSpan span = spans_[e.ruleIdx];
    const GroupPrefilter* gp = group_pre.data() + span.base;
    bool any = false;
    // If no group can pass its prefilter, the rule is skipped without running any condition.
    for (uint32_t g = 0; g < span.count && !any; ++g) any = pre.Passes(gp[g]);
    if (!any) continue;
    // The list is ordered by descending priority, so the first scanned match is the answer. The
    // break above guarantees it outranks any equals hit.
    if (ruleMatches(rule(e.ruleIdx), gp, custom, cache, fields, pre, out.FailSecureCount)) {
      result = static_cast<int>(e.ruleIdx);
      break;
    }
  }
  // result is still -1 when nothing matched, and out is then returned with its default fields.
  if (result >= 0) {
    out.RuleIdx = result;
    out.Rule = &rule(static_cast<size_t>(result));
  }
  return out;
}

namespace {

// Raise it whenever the layout below or the meaning of a field changes.
constexpr uint32_t kIndexImageVersion = 1;
// The smallest encoded rule and condition, for counts read from bytes.
constexpr size_t kMinRuleBytes = 4 + 1 + 4 + 4 + 1 + 4 + 1 + 4;
// Field, operator and negate bytes, plus the 4-byte length prefixes of value, custom key and
// required literal.
constexpr size_t kMinConditionBytes = 3 + 3 * 4;

// The actions flag is 0 or 1, and the three action texts follow only when it is 1. skipRule and
// readRule both depend on this exact order.
void writeRule(detail::ImageWriter& w, const IndexRule& r) {
  w.Text(r.ID);
  w.U8(r.Priority);
  w.I32(r.Decision);
  w.I32(r.Severity);
  w.U8(r.Target);
  w.Text(r.Message);
  w.U8(r.Actions ? 1 : 0);
  if (r.Actions) {
    w.Text(r.Actions->Substitute);
    w.Text(r.Actions->Run);
    w.Text(r.Actions->Webhook);
  }
  w.U32(static_cast<uint32_t>(r.Groups.size()));
  for (const IndexGroup& g : r.Groups) {
    w.U32(static_cast<uint32_t>(g.Conditions.size()));
    for (const IndexCondition& c : g.Conditions) {
      w.U8(c.Field);
      w.U8(c.Operator);
      w.U8(c.Negate ? 1 : 0);
      w.Text(c.Value);
      w.Text(c.CustomKey);
      w.Text(c.Required);
    }
  }
}

// Reads one rule written by writeRule, building it in out (when given).
// False when the bytes do not hold one.
bool readRule(detail::ImageReader& r, IndexRule* out) {
  // Fields are first read into views, and nothing is stored into out until r.ok() confirms the
  // fixed part was present. With out null the call only validates the bytes.
  const std::string_view id = r.Text();
  const uint8_t priority = r.U8();
  const int32_t decision = r.I32();
  const int32_t severity = r.I32();
  const uint8_t target = r.U8();
  const std::string_view message = r.Text();
  const uint8_t hasActions = r.U8();
  std::string_view substitute, run, webhook;
  if (hasActions == 1) {
    substitute = r.Text();
    run = r.Text();
    webhook = r.Text();
  } else if (hasActions != 0) {
    return false;
  }
  if (!r.ok()) return false;
  if (out != nullptr) {
    out->ID.assign(id);
    out->Priority = priority;
    out->Decision = decision;
    out->Severity = severity;
    out->Target = target;
    out->Message.assign(message);
    if (hasActions == 1) {
      out->Actions = std::make_shared<const RuleActions>(RuleActions{
          .Substitute = std::string(substitute), .Run = std::string(run), .Webhook = std::string(webhook)});
    }
  }
  const uint32_t groups = r.Count(4);
  if (out != nullptr) out->Groups.resize(groups);
  for (uint32_t g = 0; g < groups && r.ok(); ++g) {
    const uint32_t conditions = r.Count(kMinConditionBytes);
    if (out != nullptr) out->Groups[g].Conditions.resize(conditions);
    for (uint32_t k = 0; k < conditions && r.ok(); ++k) {
      const uint8_t field = r.U8();
      const uint8_t op = r.U8();
      const uint8_t negate = r.U8();
      const std::string_view value = r.Text();
      const std::string_view key = r.Text();
      const std::string_view required = r.Text();
      // negate must be 0 or 1, the same rule skipRule applies to p[2].
      if (negate > 1) return false;
      if (out != nullptr) {
        IndexCondition& c = out->Groups[g].Conditions[k];
        c.Field = field;
        c.Operator = op;
        c.Negate = negate == 1;
        c.Value.assign(value);
        c.CustomKey.assign(key);
        c.Required.assign(required);
      }
    }
  }
  return r.ok();
}

// Where the rule readRule would read at `at` ends, its group count in
// groups; none for bytes readRule would refuse. The same checks in one
// pass over lengths alone, for a load that checks every rule and builds
// only the few an evaluation reaches.
std::optional<size_t> skipRule(std::string_view bytes, size_t at, uint32_t& groups) {
  // Walks raw pointers with explicit end checks. Each text is a 4-byte length followed by that
  // many bytes, and memcpy avoids an unaligned load.
  const char* p = bytes.data() + at;
  const char* const end = bytes.data() + bytes.size();
  auto u32 = [&](uint32_t& v) {
    if (end - p < 4) return false;
    std::memcpy(&v, p, 4);
    p += 4;
    return true;
  };
  auto text = [&] {
    uint32_t n;
    if (!u32(n) || static_cast<size_t>(end - p) < n) return false;
    p += n;
    return true;
  };
  // Fixed fields: priority, decision, severity, target.
  if (!text() || end - p < 1 + 4 + 4 + 1) return std::nullopt;
  p += 1 + 4 + 4 + 1;
  if (!text() || end - p < 1) return std::nullopt;
  const uint8_t actions = static_cast<uint8_t>(*p++);
  if (actions > 1 || (actions == 1 && !(text() && text() && text()))) return std::nullopt;
  // Each group needs at least its 4-byte condition count, which bounds groups by the bytes left
  // before the loop starts. Conditions are bounded the same way below.
  if (!u32(groups) || groups > static_cast<size_t>(end - p) / 4) return std::nullopt;
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t conditions;
    if (!u32(conditions) || conditions > static_cast<size_t>(end - p) / kMinConditionBytes) {
      return std::nullopt;
    }
    for (uint32_t k = 0; k < conditions; ++k) {
      // p[2] is the negate byte, which must be 0 or 1, as readRule requires.
      if (end - p < 3 || static_cast<uint8_t>(p[2]) > 1) return std::nullopt;
      p += 3;
      if (!text() || !text() || !text()) return std::nullopt;
    }
  }
  return static_cast<size_t>(p - bytes.data());
}

// All kMaxPairs pairs are written, unused ones included, so every record is exactly
// kPrefilterBytes long.
void writePrefilter(detail::ImageWriter& w, const GroupPrefilter& p) {
  w.U8(p.field);
  w.U32(p.minLen);
  w.U8(p.first);
  w.U8(p.pairCount);
  for (const auto& [a, b] : p.pairs) {
    w.U8(a);
    w.U8(b);
  }
}

constexpr size_t kPrefilterBytes = 1 + 4 + 1 + 1 + 2 * GroupPrefilter::kMaxPairs;
constexpr size_t kScanEntryBytes = 4 + 4;

// One prefilter of kPrefilterBytes at p; false for one that names no field
// of the four or more pairs than it has room for.
bool readPrefilter(const char* p, GroupPrefilter& out) {
  // p is a copy here, so the caller steps past the record itself.
  out.field = detail::ImageU8(p);
  out.minLen = detail::ImageU32(p);
  out.first = detail::ImageU8(p);
  out.pairCount = detail::ImageU8(p);
  for (auto& [a, b] : out.pairs) {
    a = detail::ImageU8(p);
    b = detail::ImageU8(p);
  }
  // field must be below four because Prefilter indexes its per-field arrays with it, and pairCount
  // bounds the pair loop in Passes.
  return out.field <= kFieldTool && out.pairCount <= GroupPrefilter::kMaxPairs;
}

}  // namespace

std::optional<std::string> RuleIndex::Encode() const {
  // Only an index built in memory without compiled patterns can be written. A decoded index has no
  // rules_, and compiled patterns and the prefilters drawn from them have no encoding.
  if (image_.data() != nullptr || !groupPreCompiled_.empty()) return std::nullopt;
  std::string out;
  detail::ImageWriter w(out);
  w.U32(kIndexImageVersion);
  w.U32(static_cast<uint32_t>(rules_.size()));
  // Each rule's start, filled in as the rules are written.
  const size_t offsets = w.at();
  for (size_t i = 0; i < rules_.size(); ++i) w.U32(0);
  w.U32(static_cast<uint32_t>(spans_.size()));
  for (const groupSpan& s : spans_) {
    w.U32(s.base);
    w.U32(s.count);
  }
  w.U32(static_cast<uint32_t>(groupPre_.size()));
  for (const GroupPrefilter& p : groupPre_) writePrefilter(w, p);
  for (const targetBucket& b : buckets_) {
    w.U32(static_cast<uint32_t>(b.equals.slots.size()));
    if (!b.equals.slots.empty()) {
      w.U8(b.equals.fieldMask);
      uint32_t used = 0;
      // Only occupied slots are written, each with its slot number, so Decode puts every entry
      // back at the same probe position.
      for (const equalsEntry& e : b.equals.slots) used += e.ruleIdx != kEmptySlot;
      w.U32(used);
      for (size_t i = 0; i < b.equals.slots.size(); ++i) {
        const equalsEntry& e = b.equals.slots[i];
        if (e.ruleIdx == kEmptySlot) continue;
        w.U32(static_cast<uint32_t>(i));
        w.U8(e.field);
        w.Text(e.value);
        w.U32(e.ruleIdx);
        w.U8(e.priority);
      }
    }
    w.U32(static_cast<uint32_t>(b.scanRules.size()));
    for (const scanEntry& e : b.scanRules) {
      w.U32(e.ruleIdx);
      w.U8(e.firstByte);
      w.U8(e.secondByte);
      w.U8(e.priority);
      w.U8(e.field);
    }
  }
  w.U32(static_cast<uint32_t>(customKeys_.size()));
  for (const std::string& k : customKeys_) w.Text(k);
  for (size_t i = 0; i < rules_.size(); ++i) {
    for (const IndexGroup& g : rules_[i].Groups) {
      for (const IndexCondition& c : g.Conditions) {
        if (c.Compiled) return std::nullopt;
      }
    }
    // Offsets are 32-bit, so an image past that size cannot be addressed.
    if (w.at() > UINT32_MAX) return std::nullopt;
    w.PutU32At(offsets + 4 * i, static_cast<uint32_t>(w.at()));
    writeRule(w, rules_[i]);
  }
  if (!w.ok() || out.size() > UINT32_MAX) return std::nullopt;
  return out;
}

std::shared_ptr<const RuleIndex> RuleIndex::Decode(std::string_view bytes,
                                                   std::shared_ptr<const void> owner) {
  detail::ImageReader r(bytes);
  if (r.U32() != kIndexImageVersion) return nullptr;
  auto idx = std::shared_ptr<RuleIndex>(new RuleIndex());
  const uint32_t rules = r.Count(4 + kMinRuleBytes);
  idx->ruleAt_.resize(rules);
  // The offsets read here are compared against the real rule positions further down, which refuses
  // any that do not line up.
  if (const char* p = r.Block(size_t{rules} * 4)) {
    for (uint32_t& at : idx->ruleAt_) at = detail::ImageU32(p);
  }
  const uint32_t spans = r.Count(8);
  // Every rule has exactly one span.
  if (spans != rules) return nullptr;
  idx->spans_.resize(spans);
  if (const char* p = r.Block(size_t{spans} * 8)) {
    for (groupSpan& s : idx->spans_) {
      s.base = detail::ImageU32(p);
      s.count = detail::ImageU32(p);
    }
  }
  const uint32_t groups = r.Count(kPrefilterBytes);
  idx->groupPre_.resize(groups);
  if (const char* p = r.Block(size_t{groups} * kPrefilterBytes)) {
    for (GroupPrefilter& g : idx->groupPre_) {
      if (!readPrefilter(p, g)) return nullptr;
      p += kPrefilterBytes;
    }
  }
  for (const groupSpan& s : idx->spans_) {
    // Checks that base + count stays within groups, written as a subtraction so the sum cannot
    // overflow.
    if (s.base > groups || s.count > groups - s.base) return nullptr;
  }
  for (targetBucket& b : idx->buckets_) {
    const uint32_t cap = r.U32();
    if (cap != 0) {
      // A power of two, as BuildIndex sizes it, with room for every entry.
      if (cap < kMinEqualsCapacity || (cap & (cap - 1)) != 0 || cap > r.left()) return nullptr;
      b.equals.slots.assign(cap, equalsEntry{});
      b.equals.mask = cap - 1;
      b.equals.fieldMask = r.U8();
      const uint32_t used = r.Count(4 + 1 + 4 + 4 + 1);
      // used < cap leaves at least one empty slot, so lookup's probe always ends.
      if (used >= cap) return nullptr;
      for (uint32_t k = 0; k < used && r.ok(); ++k) {
        const uint32_t slot = r.U32();
        equalsEntry e;
        e.field = r.U8();
        e.value = std::string(r.Text());
        e.ruleIdx = r.U32();
        e.priority = r.U8();
        // Refuses an out-of-range slot or rule and any slot filled twice.
        if (slot >= cap || e.ruleIdx >= rules || b.equals.slots[slot].ruleIdx != kEmptySlot) {
          return nullptr;
        }
        // keyHash is not stored in the image; it is recomputed from field and value.
        e.keyHash = hashFieldValue(e.field, e.value);
        b.equals.slots[slot] = std::move(e);
      }
    }
    const uint32_t scans = r.Count(kScanEntryBytes);
    b.scanRules.resize(scans);
    const char* p = r.Block(size_t{scans} * kScanEntryBytes);
    if (p == nullptr) return nullptr;
    for (scanEntry& e : b.scanRules) {
      e.ruleIdx = detail::ImageU32(p);
      e.firstByte = detail::ImageU8(p);
      e.secondByte = detail::ImageU8(p);
      e.priority = detail::ImageU8(p);
      e.field = detail::ImageU8(p);
      // Evaluate indexes spans_ and the four fields with these values, so both are bounded here.
      if (e.ruleIdx >= rules || e.field > kFieldTool) return nullptr;
    }
  }
  const uint32_t keys = r.Count(4);
  for (uint32_t i = 0; i < keys && r.ok(); ++i) idx->customKeys_.emplace_back(r.Text());
  if (!r.ok()) return nullptr;
  // Every rule is checked now, in order and back to back up to the end, so
  // that building one later cannot fail.
  size_t next = r.at();
  for (uint32_t i = 0; i < rules; ++i) {
    // Rules must lie back to back at exactly their recorded offsets.
    if (idx->ruleAt_[i] != next) return nullptr;
    uint32_t ruleGroups = 0;
    const std::optional<size_t> after = skipRule(bytes, next, ruleGroups);
    // Each of its groups has the prefilter the evaluation reads for it.
    if (!after || ruleGroups != idx->spans_[i].count) return nullptr;
    next = *after;
  }
  // Trailing bytes after the last rule make the image invalid.
  if (next != bytes.size()) return nullptr;
  idx->ruleCount_ = rules;
  // image_ is a view into bytes, and owner is kept so that memory stays alive for the lazy builds
  // in rule().
  idx->image_ = bytes;
  idx->imageOwner_ = std::move(owner);
  idx->lazy_.resize(rules);
  return idx;
}

// For a built index, returns the stored rule. For a decoded index, builds rule i on first request
// under lazyMu_ and keeps it. The reference stays valid because a filled slot is never replaced. i
// is not range-checked and must be below ruleCount_.
const IndexRule& RuleIndex::rule(size_t i) const {
  if (image_.data() == nullptr) return rules_[i];
  std::lock_guard lock(lazyMu_);
  std::unique_ptr<const IndexRule>& slot = lazy_[i];
  if (!slot) {
    auto built = std::make_unique<IndexRule>();
    detail::ImageReader r(image_, ruleAt_[i]);
    (void)readRule(r, built.get());  // checked by Decode
    slot = std::move(built);
  }
  return *slot;
}

// Rule indices of a capability's scan list, in scan order.
std::vector<int> RuleIndex::ScanListForTest(uint8_t capability) const {
  std::vector<int> out;
  if (capability >= kCapabilityCount) return out;
  for (const scanEntry& e : buckets_[capability].scanRules) out.push_back(static_cast<int>(e.ruleIdx));
  return out;
}

// Number of occupied equals-table slots for a capability.
size_t RuleIndex::EqualsEntriesForTest(uint8_t capability) const {
  if (capability >= kCapabilityCount) return 0;
  size_t n = 0;
  for (const equalsEntry& e : buckets_[capability].equals.slots) n += e.ruleIdx != kEmptySlot;
  return n;
}

}  // namespace orv::goengine
