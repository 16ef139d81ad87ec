// Simulation of compiled programs.
//
// Programs without lookahead run forward, Pike-VM style: one pass over the
// input in which the start state is re-seeded at every position, so the
// current set is the union of all attempts begun so far and every state is
// expanded at most once per position. While no attempt is in flight the scan
// jumps to the next byte that can begin a match.
//
// Programs with lookahead run backward in one pass: S(p) is the set of
// states from which some accept state is reachable reading input[p..]. A
// lookahead at p holds exactly when its sub-program's first state is in S(p),
// so computing the inner (deeper) sub-programs first at each position gives
// every lookahead's answer, nested ones included, without a second scan of
// the input. The pattern matches when the start state is in some S(p).
//
// Both cost O(input length x program size) and use two sparse sets sized
// from the program, kept per thread and reused across calls.
//
// A pattern matched often, or against a long input, runs either direction
// as a lazily built DFA instead: each set of NFA states met is a DFA state,
// and its successor on a class of equivalent bytes is worked out once (by
// the same steps as the simulation) and then looked up. Assertions need
// the byte before and after a position; the forward DFA keeps the first in
// its state and resolves them when the next byte is read, the backward one
// reads the byte before as part of the transition. A DFA has a fixed memory
// budget; a match that would outgrow it a few times over finishes on the
// simulation, so the cost per byte stays bounded by the program's size.
#include <algorithm>
#include <cstring>
#include <string>
#include <atomic>
#include <mutex>
#include <span>
#include <unordered_map>

#include "nfaregex/nfaregex.h"

namespace orv::nfaregex {
namespace detail {

using Bits256 = std::array<uint64_t, 4>;

inline bool TestBit(const Bits256& b, uint8_t c) { return (b[c >> 6] >> (c & 63)) & 1; }
inline void SetBit(Bits256& b, uint8_t c) { b[c >> 6] |= uint64_t{1} << (c & 63); }

// Compressed adjacency: the list of node k is items[offset[k], offset[k+1]).
struct Adjacency {
  std::vector<uint32_t> offset;
  std::vector<uint16_t> items;

  std::span<const uint16_t> Of(uint16_t k) const {
    return {items.data() + offset[k], items.data() + offset[k + 1]};
  }

  static Adjacency Build(size_t n, const std::vector<std::pair<uint16_t, uint16_t>>& edges) {
    Adjacency a;
    a.offset.assign(n + 1, 0);
    for (const auto& [to, from] : edges) ++a.offset[to + 1];
    for (size_t i = 0; i < n; ++i) a.offset[i + 1] += a.offset[i];
    a.items.resize(edges.size());
    std::vector<uint32_t> fill(a.offset.begin(), a.offset.end() - 1);
    for (const auto& [to, from] : edges) a.items[fill[to]++] = from;
    return a;
  }
};

class Dfa;

struct MatchPlan {
  std::vector<Bits256> classBits;  // per class, before negation

  // Forward search: the bytes that can begin a match, when a match can't be
  // empty (otherwise there is nothing to skip).
  bool canSkip = false;
  Bits256 firstBytes{};
  int singleFirstByte = -1;
  std::string prefix;  // bytes every match begins with, when there are several
  size_t rareAt = 0;   // the prefix byte least likely in commands and code
  int firstCount = 256;  // how many bytes can begin a match

  // Backward search, used when the program holds a lookahead.
  bool backward = false;
  Adjacency revConsume;  // consuming predecessors, by the state they lead to
  Adjacency revEps;      // non-consuming predecessors, by the state they lead to
  std::vector<uint8_t> depth;  // lookahead nesting of each live state
  uint8_t maxDepth = 0;
  std::vector<uint16_t> accepts;  // every live opMatch

  // The lazily built DFA of either direction, one matcher at a time (a
  // matcher that finds it taken runs the simulation), and how often the
  // pattern was matched.
  mutable std::mutex dfaMu;
  mutable std::unique_ptr<Dfa> dfa;
  mutable std::atomic<uint32_t> uses{0};
  // Matches that outgrew the DFA's budget; past a few, the pattern stays
  // on the simulation (its inputs make a DFA thrash).
  mutable std::atomic<uint32_t> dfaGaveUp{0};
};

}  // namespace detail

namespace {

using detail::Bits256;
using detail::MatchPlan;
using detail::SetBit;
using detail::TestBit;

class SparseSet {
 public:
  void Reserve(size_t cap) {
    if (dense_.size() < cap) {
      dense_.resize(cap);
      sparse_.resize(cap);
    }
  }
  bool Has(uint16_t k) const {
    const uint32_t i = sparse_[k];
    return i < size_ && dense_[i] == k;
  }
  void Add(uint16_t k) {
    sparse_[k] = size_;
    dense_[size_++] = k;
  }
  void Clear() { size_ = 0; }
  uint32_t size() const { return size_; }
  const uint16_t* begin() const { return dense_.data(); }
  const uint16_t* end() const { return dense_.data() + size_; }

 private:
  std::vector<uint16_t> dense_;
  std::vector<uint32_t> sparse_;
  uint32_t size_ = 0;
};

// Working memory of one thread's matches, grown to the largest program seen.
struct Scratch {
  SparseSet set[2];
  std::vector<uint16_t> run[2];  // forward: consuming states of each set
  std::vector<uint16_t> stack;
  std::vector<std::vector<uint16_t>> buckets;  // backward: work per depth

  void Prepare(size_t states, size_t depths) {
    for (auto& s : set) s.Reserve(states);
    for (auto& r : run) r.reserve(states);
    stack.reserve(2 * states + 2);
    if (buckets.size() < depths) buckets.resize(depths);
    for (size_t d = 0; d < depths; ++d) buckets[d].reserve(states);
  }
};

Scratch& ThreadScratch() {
  thread_local Scratch s;
  return s;
}

bool Consumes(const State& st, const MatchPlan& plan, uint8_t b) {
  switch (st.op) {
    case Opcode::opChar:
      return st.c == b;
    case Opcode::opAny:
      return b != '\n';
    case Opcode::opClass:
      return st.c < plan.classBits.size() && (TestBit(plan.classBits[st.c], b) != st.classNegate);
    default:
      return false;
  }
}

bool AtWordBoundary(const uint8_t* in, size_t n, size_t p) {
  const bool before = p >= 1 && isWordChar(in[p - 1]);
  const bool after = p < n && isWordChar(in[p]);
  return before != after;
}

Bits256 ConsumedBytes(const State& st, const MatchPlan& plan) {
  Bits256 out{};
  for (int b = 0; b < 256; ++b) {
    if (Consumes(st, plan, static_cast<uint8_t>(b))) SetBit(out, static_cast<uint8_t>(b));
  }
  return out;
}

void PlanClasses(const CompiledRegex& re, MatchPlan& plan) {
  plan.classBits.resize(re.classStart.size());
  for (size_t k = 0; k < re.classStart.size(); ++k) {
    const size_t end = std::min<size_t>(re.classStart[k] + re.classLen[k], re.classRange.size());
    for (size_t i = re.classStart[k]; i < end; ++i) {
      for (int b = re.classRange[i].lo; b <= re.classRange[i].hi; ++b) {
        SetBit(plan.classBits[k], static_cast<uint8_t>(b));
      }
    }
  }
}

// A chain of literal bytes from the start, with nothing else on the way:
// every match holds it. Forward, the scan jumps to its next occurrence
// while no attempt is in flight; backward, an input without it is answered
// at once.
void PlanPrefix(const CompiledRegex& re, MatchPlan& plan) {
  const auto& st = re.states;
  uint16_t k = re.startState;
  for (size_t steps = 0; k < st.size() && steps < st.size(); ++steps) {
    if (st[k].op == Opcode::opChar) {
      plan.prefix.push_back(static_cast<char>(st[k].c));
    } else if (st[k].op != Opcode::opJump) {
      break;
    }
    k = st[k].out1;
  }
  if (plan.prefix.size() < 2) plan.prefix.clear();
  // The scan looks for the prefix's rarest byte with memchr, which is far
  // faster than a search for the whole prefix when that byte seldom occurs.
  static constexpr std::string_view kCommonFirst = " etaoinsrhldcumfpgwybvkxjqz-/._\"=:0123456789";
  size_t best = std::string::npos;
  for (size_t i = 0; i < plan.prefix.size(); ++i) {
    const size_t rank = kCommonFirst.find(plan.prefix[i]);
    const size_t score = rank == std::string_view::npos ? kCommonFirst.size() : rank;
    if (best == std::string::npos || score > best) {
      best = score;
      plan.rareAt = i;
    }
  }
}

// The bytes a match can begin with, taking every assertion as passable so
// the set is never too small.
void PlanFirstBytes(const CompiledRegex& re, MatchPlan& plan) {
  const auto& st = re.states;
  std::vector<bool> seen(st.size());
  std::vector<uint16_t> stack{re.startState};
  Bits256 first{};
  while (!stack.empty()) {
    const uint16_t k = stack.back();
    stack.pop_back();
    if (k >= st.size() || seen[k]) continue;
    seen[k] = true;
    switch (st[k].op) {
      case Opcode::opMatch:
        return;  // a match may be empty: nothing to skip
      case Opcode::opSplit:
        stack.push_back(st[k].out2);
        [[fallthrough]];
      case Opcode::opJump:
      case Opcode::opBegin:
      case Opcode::opEnd:
      case Opcode::opWordBoundary:
        stack.push_back(st[k].out1);
        break;
      default: {
        const Bits256 b = ConsumedBytes(st[k], plan);
        for (int w = 0; w < 4; ++w) first[w] |= b[w];
      }
    }
  }
  int count = 0;
  for (int b = 0; b < 256; ++b) {
    if (TestBit(first, static_cast<uint8_t>(b))) {
      ++count;
      plan.singleFirstByte = b;
    }
  }
  if (count != 1) plan.singleFirstByte = -1;
  plan.firstBytes = first;
  plan.canSkip = count < 256;

  plan.firstCount = count;
  PlanPrefix(re, plan);
}

void PlanBackward(const CompiledRegex& re, MatchPlan& plan) {
  const auto& st = re.states;
  const size_t n = st.size();
  plan.backward = true;
  plan.depth.assign(n, 0);
  std::vector<bool> live(n);
  std::vector<std::pair<uint16_t, uint8_t>> stack{{re.startState, 0}};
  std::vector<std::pair<uint16_t, uint16_t>> consume_edges, eps_edges;  // (to, from)
  auto edge = [&](std::vector<std::pair<uint16_t, uint16_t>>& edges, uint16_t from, uint16_t to,
                  uint8_t depth) {
    if (to >= n) return;
    edges.emplace_back(to, from);
    stack.emplace_back(to, depth);
  };
  while (!stack.empty()) {
    const auto [k, d] = stack.back();
    stack.pop_back();
    if (k >= n || live[k]) continue;
    live[k] = true;
    plan.depth[k] = d;
    plan.maxDepth = std::max(plan.maxDepth, d);
    const State& s = st[k];
    switch (s.op) {
      case Opcode::opChar:
      case Opcode::opAny:
      case Opcode::opClass:
        edge(consume_edges, k, s.out1, d);
        break;
      case Opcode::opMatch:
        plan.accepts.push_back(k);
        break;
      case Opcode::opSplit:
        edge(eps_edges, k, s.out1, d);
        edge(eps_edges, k, s.out2, d);
        break;
      case Opcode::opLookahead:
      case Opcode::opNegLookahead:
        // The sub-program is a condition, not an edge: walk it one level down.
        if (s.out1 < n) stack.emplace_back(s.out1, static_cast<uint8_t>(d + 1));
        edge(eps_edges, k, s.out2, d);
        break;
      default:  // opJump, opBegin, opEnd, opWordBoundary
        edge(eps_edges, k, s.out1, d);
    }
  }
  plan.revConsume = detail::Adjacency::Build(n, consume_edges);
  plan.revEps = detail::Adjacency::Build(n, eps_edges);
}

std::unique_ptr<const MatchPlan> MakePlan(const CompiledRegex& re) {
  auto plan = std::make_unique<MatchPlan>();
  PlanClasses(re, *plan);
  const bool has_lookahead = std::any_of(re.states.begin(), re.states.end(), [](const State& s) {
    return s.op == Opcode::opLookahead || s.op == Opcode::opNegLookahead;
  });
  if (has_lookahead) {
    PlanBackward(re, *plan);
    PlanPrefix(re, *plan);
  } else {
    PlanFirstBytes(re, *plan);
  }
  return plan;
}

// What the assertions at one position see.
struct Context {
  bool begin = false;     // input position 0
  bool end = false;       // the end of the input
  bool boundary = false;  // the bytes on either side differ in word-ness
};

Context ContextAt(const uint8_t* in, size_t n, size_t p) {
  return {p == 0, p == n, AtWordBoundary(in, n, p)};
}

// Forward: adds the closure of k under ctx to set, its consuming states to
// run; true when it reaches opMatch.
bool ExpandForward(const std::vector<State>& st, uint16_t k, Context ctx, SparseSet& set,
                   std::vector<uint16_t>& run, std::vector<uint16_t>& stack) {
  stack.clear();
  stack.push_back(k);
  while (!stack.empty()) {
    k = stack.back();
    stack.pop_back();
    if (k >= st.size() || set.Has(k)) continue;
    set.Add(k);
    const State& s = st[k];
    switch (s.op) {
      case Opcode::opMatch:
        return true;
      case Opcode::opSplit:
        stack.push_back(s.out2);
        stack.push_back(s.out1);
        break;
      case Opcode::opJump:
        stack.push_back(s.out1);
        break;
      case Opcode::opBegin:
        if (ctx.begin) stack.push_back(s.out1);
        break;
      case Opcode::opEnd:
        if (ctx.end) stack.push_back(s.out1);
        break;
      case Opcode::opWordBoundary:
        if (ctx.boundary) stack.push_back(s.out1);
        break;
      case Opcode::opLookahead:
      case Opcode::opNegLookahead:
        break;  // such programs run backward
      default:
        run.push_back(k);
    }
  }
  return false;
}

bool HoldsBackward(const std::vector<State>& st, const SparseSet& set, const State& s, Context ctx) {
  switch (s.op) {
    case Opcode::opBegin:
      return ctx.begin;
    case Opcode::opEnd:
      return ctx.end;
    case Opcode::opWordBoundary:
      return ctx.boundary;
    case Opcode::opLookahead:
      return s.out1 < st.size() && set.Has(s.out1);
    case Opcode::opNegLookahead:
      return !(s.out1 < st.size() && set.Has(s.out1));
    default:  // opSplit, opJump
      return true;
  }
}

// Backward: S(p) into here from S(p + 1) in later: the consuming states that
// read byte (none at the end: byte < 0) into a member of later, every accept
// state, then each state an epsilon or a holding assertion leads from into a
// member, deeper sub-programs first (a lookahead reads its sub-program's
// membership at this same position).
void FillBackward(const std::vector<State>& st, const MatchPlan& plan, std::span<const uint16_t> later,
                  int byte, Context ctx, SparseSet& here, std::vector<std::vector<uint16_t>>& buckets) {
  here.Clear();
  auto add = [&](uint16_t k) {
    here.Add(k);
    buckets[plan.depth[k]].push_back(k);
  };
  if (byte >= 0) {
    const uint8_t b = static_cast<uint8_t>(byte);
    for (const uint16_t t : later) {
      for (const uint16_t q : plan.revConsume.Of(t)) {
        if (!here.Has(q) && Consumes(st[q], plan, b)) add(q);
      }
    }
  }
  for (const uint16_t m : plan.accepts) {
    if (!here.Has(m)) add(m);
  }
  for (size_t d = plan.maxDepth + 1; d-- > 0;) {
    auto& work = buckets[d];
    while (!work.empty()) {
      const uint16_t t = work.back();
      work.pop_back();
      for (const uint16_t q : plan.revEps.Of(t)) {
        if (!here.Has(q) && HoldsBackward(st, here, st[q], ctx)) add(q);
      }
    }
  }
}

size_t NextCandidate(const MatchPlan& plan, const uint8_t* in, size_t n, size_t p) {
  if (!plan.prefix.empty()) {
    const size_t len = plan.prefix.size();
    const size_t at = plan.rareAt;
    const auto rare = static_cast<unsigned char>(plan.prefix[at]);
    // Candidates start at p or later, so their rare byte lies at p + at or later.
    for (size_t from = p + at; from + (len - at) <= n;) {
      const void* hit = std::memchr(in + from, rare, n - from - (len - at) + 1);
      if (hit == nullptr) return n;
      const size_t q = static_cast<size_t>(static_cast<const uint8_t*>(hit) - in) - at;
      if (std::memcmp(in + q, plan.prefix.data(), len) == 0) return q;
      from = q + at + 1;
    }
    return n;
  }
  if (plan.singleFirstByte >= 0) {
    const void* hit = p < n ? std::memchr(in + p, plan.singleFirstByte, n - p) : nullptr;
    return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - in) : n;
  }
  while (p < n && !TestBit(plan.firstBytes, in[p])) ++p;
  return p;
}

class ForwardRun {
 public:
  ForwardRun(const CompiledRegex& re, const MatchPlan& plan, const uint8_t* in, size_t n)
      : st_(re.states), plan_(plan), in_(in), n_(n), s_(ThreadScratch()) {
    s_.Prepare(st_.size(), 0);
  }

  bool Run(uint16_t start, bool anchored) {
    SparseSet* cur = &s_.set[0];
    SparseSet* next = &s_.set[1];
    std::vector<uint16_t>* crun = &s_.run[0];
    std::vector<uint16_t>* nrun = &s_.run[1];
    cur->Clear();
    crun->clear();
    for (size_t p = 0;; ++p) {
      if (p == 0 || !anchored) {
        if (crun->empty() && plan_.canSkip && !anchored) {
          const size_t q = NextCandidate(plan_, in_, n_, p);
          if (q >= n_) return false;  // no match can be empty, so none is left
          if (q != p) cur->Clear();
          p = q;
        }
        if (Closure(*cur, *crun, start, p)) return true;
      }
      if (p == n_) return false;
      if (crun->empty() && anchored) return false;
      const uint8_t b = in_[p];
      next->Clear();
      nrun->clear();
      for (const uint16_t k : *crun) {
        if (Consumes(st_[k], plan_, b) && Closure(*next, *nrun, st_[k].out1, p + 1)) return true;
      }
      std::swap(cur, next);
      std::swap(crun, nrun);
    }
  }

 private:
  // Adds the closure of k at position p; true when it reaches opMatch.
  bool Closure(SparseSet& set, std::vector<uint16_t>& run, uint16_t k, size_t p) {
    return ExpandForward(st_, k, ContextAt(in_, n_, p), set, run, s_.stack);
  }

  const std::vector<State>& st_;
  const MatchPlan& plan_;
  const uint8_t* in_;
  size_t n_;
  Scratch& s_;
};

class BackwardRun {
 public:
  BackwardRun(const CompiledRegex& re, const MatchPlan& plan, const uint8_t* in, size_t n)
      : st_(re.states), plan_(plan), in_(in), n_(n), s_(ThreadScratch()) {
    s_.Prepare(st_.size(), size_t{plan.maxDepth} + 1);
  }

  bool Run(uint16_t start, bool anchored) {
    SparseSet* later = &s_.set[0];  // S(p + 1)
    SparseSet* here = &s_.set[1];   // S(p), being built
    later->Clear();
    for (size_t p = n_ + 1; p-- > 0;) {
      FillBackward(st_, plan_, std::span<const uint16_t>(later->begin(), later->size()),
                   p < n_ ? int{in_[p]} : -1, ContextAt(in_, n_, p), *here, s_.buckets);
      if (here->Has(start) && (!anchored || p == 0)) return true;
      std::swap(later, here);
    }
    return false;
  }

 private:
  const std::vector<State>& st_;
  const MatchPlan& plan_;
  const uint8_t* in_;
  size_t n_;
  Scratch& s_;
};

}  // namespace

namespace detail {

// The lazily built DFA of one program, in the direction its plan runs.
// Forward, a state is the set of NFA states entered at a position before
// their closure (the start state is added at every position, or only at
// position 0 when anchored), and whether the byte before the position is a
// word byte and whether it is position 0; its successor on a byte class is
// the closure under the assertions that byte settles, then the states it
// consumes into; or "match" when that closure accepts. Backward, a state is
// S(p + 1) and its successor on a byte class and the kind of byte before
// is S(p). Not thread-safe: the plan's mutex guards it.
class Dfa {
 public:
  static constexpr int32_t kUnknown = -1;
  static constexpr int32_t kMatch = -2;
  static constexpr int32_t kGaveUp = -3;
  // Memory a DFA may hold, and how often one match may start it over.
  static constexpr size_t kBudgetBytes = size_t{256} << 10;
  static constexpr int kMaxResets = 4;
  // The kinds of byte before a position, for the backward transitions.
  static constexpr int kBeforeNone = 0, kBeforeWord = 1, kBeforeOther = 2;

  Dfa(const CompiledRegex& re, const MatchPlan& plan)
      : st_(re.states), plan_(plan), start_(re.startState), anchored_(re.anchored) {
    PlanByteClasses();
    width_ = plan.backward ? classes_ * 3 : classes_;
    Clear();
  }

  // 1 for a match, 0 for none, -1 when the match outgrew the budget.
  int Run(const uint8_t* in, size_t n) {
    resets_ = 0;
    made_ = 0;
    return plan_.backward ? RunBackward(in, n) : RunForward(in, n);
  }

 private:
  static constexpr uint8_t kAtStart = 1, kPrevWord = 2;
  // First bytes few enough that looking for them beats stepping the DFA.
  static constexpr int kFewFirstBytes = 8;

  void PlanByteClasses() {
    // Bytes fall in one class when every consuming state and the word test
    // treat them alike.
    std::vector<Bits256> tests;
    Bits256 word{};
    for (int b = 0; b < 256; ++b) {
      if (isWordChar(static_cast<uint8_t>(b))) SetBit(word, static_cast<uint8_t>(b));
    }
    tests.push_back(word);
    for (const State& s : st_) {
      if (s.op == Opcode::opChar || s.op == Opcode::opAny || s.op == Opcode::opClass) {
        tests.push_back(ConsumedBytes(s, plan_));
      }
    }
    std::sort(tests.begin(), tests.end());
    tests.erase(std::unique(tests.begin(), tests.end()), tests.end());
    std::array<uint16_t, 256> cls{};
    int count = 1;
    for (const Bits256& t : tests) {
      std::array<int16_t, 512> renamed;
      renamed.fill(-1);
      int next = 0;
      for (int b = 0; b < 256; ++b) {
        const int key = cls[b] * 2 + (TestBit(t, static_cast<uint8_t>(b)) ? 1 : 0);
        if (renamed[key] < 0) renamed[key] = static_cast<int16_t>(next++);
        cls[b] = static_cast<uint16_t>(renamed[key]);
      }
      count = next;
    }
    classes_ = count;
    for (int b = 0; b < 256; ++b) byteClass_[b] = static_cast<uint8_t>(cls[b]);
  }

  void Clear() {
    trans_.clear();
    sets_.clear();
    flags_.clear();
    idle_.clear();
    final_.clear();
    ids_.clear();
    bytes_ = 0;
    initialBackward_.fill(kUnknown);
    idleState_.fill(kUnknown);
  }

  // The state of set and flags, made when new; kGaveUp past the resets.
  int32_t Intern(std::vector<uint16_t>& set, uint8_t flags) {
    std::sort(set.begin(), set.end());
    std::string key(reinterpret_cast<const char*>(set.data()), set.size() * sizeof(uint16_t));
    key.push_back(static_cast<char>(flags));
    if (auto it = ids_.find(key); it != ids_.end()) return it->second;
    const size_t cost = width_ * sizeof(int32_t) + 2 * key.size() + 96;
    if (bytes_ + cost > kBudgetBytes) {
      if (++resets_ > kMaxResets) return kGaveUp;
      Clear();
    }
    bytes_ += cost;
    ++made_;
    const auto id = static_cast<int32_t>(sets_.size());
    sets_.push_back(set);
    flags_.push_back(flags);
    idle_.push_back(set.empty() && (flags & kAtStart) == 0 ? 1 : 0);
    final_.push_back(-1);
    trans_.resize(trans_.size() + static_cast<size_t>(width_), kUnknown);
    ids_.emplace(std::move(key), id);
    return id;
  }

  // A match that keeps making states (nearly one per byte read) gains
  // nothing from the DFA and pays for every state: the simulation takes it.
  bool Thrashing(size_t read) const { return made_ > kThrashStates + read / 4; }
  static constexpr size_t kThrashStates = 256;

  // ---- forward ----

  // The closure of state s at a position whose assertions see ctx; true
  // when it accepts. Consuming states go to run.
  bool CloseForward(int32_t s, Context ctx, std::vector<uint16_t>& run) {
    Scratch& sc = ThreadScratch();
    SparseSet& set = sc.set[0];
    set.Clear();
    run.clear();
    if (!anchored_ || (flags_[static_cast<size_t>(s)] & kAtStart) != 0) {
      if (ExpandForward(st_, start_, ctx, set, run, sc.stack)) return true;
    }
    for (const uint16_t k : sets_[static_cast<size_t>(s)]) {
      if (ExpandForward(st_, k, ctx, set, run, sc.stack)) return true;
    }
    return false;
  }

  int32_t StepForward(int32_t s, uint8_t b) {
    const size_t slot = static_cast<size_t>(s) * static_cast<size_t>(width_) + byteClass_[b];
    if (const int32_t t = trans_[slot]; t != kUnknown) return t;
    const bool atStart = (flags_[static_cast<size_t>(s)] & kAtStart) != 0;
    const bool prevWord = (flags_[static_cast<size_t>(s)] & kPrevWord) != 0;
    const Context ctx{atStart, false, prevWord != isWordChar(b)};
    std::vector<uint16_t>& run = ThreadScratch().run[0];
    if (CloseForward(s, ctx, run)) return trans_[slot] = kMatch;
    std::vector<uint16_t> next;
    SparseSet& seen = ThreadScratch().set[1];
    seen.Clear();
    for (const uint16_t k : run) {
      if (!Consumes(st_[k], plan_, b)) continue;
      const uint16_t t = st_[k].out1;
      if (t < st_.size() && !seen.Has(t)) {
        seen.Add(t);
        next.push_back(t);
      }
    }
    const int resets = resets_;
    const int32_t t = Intern(next, isWordChar(b) ? kPrevWord : 0);
    // After a start-over the table holds no row of s any more.
    if (t >= 0 && resets_ == resets) trans_[slot] = t;
    return t;
  }

  bool FinalForward(int32_t s) {
    int8_t& f = final_[static_cast<size_t>(s)];
    if (f < 0) {
      const bool atStart = (flags_[static_cast<size_t>(s)] & kAtStart) != 0;
      const bool prevWord = (flags_[static_cast<size_t>(s)] & kPrevWord) != 0;
      f = CloseForward(s, Context{atStart, true, prevWord}, ThreadScratch().run[0]) ? 1 : 0;
    }
    return f == 1;
  }

  // The state of no attempt in flight, after a word byte or another.
  int32_t IdleState(bool prevWord) {
    int32_t& id = idleState_[prevWord ? 1 : 0];
    if (id == kUnknown) {
      std::vector<uint16_t> empty;
      const int resets = resets_;
      const int32_t t = Intern(empty, prevWord ? kPrevWord : 0);
      if (t < 0 || resets_ != resets) return t;  // a start-over cleared the cached ids
      id = t;
    }
    return id;
  }

  int RunForward(const uint8_t* in, size_t n) {
    std::vector<uint16_t> none;
    int32_t s = Intern(none, kAtStart);
    if (s < 0) return -1;
    // With no attempt in flight the scan jumps ahead only where a search
    // for one byte or a prefix beats the DFA's own steps; a set of first
    // bytes is tested no faster than a transition is looked up.
    const bool jump = !anchored_ && plan_.canSkip &&
                      (!plan_.prefix.empty() || plan_.firstCount <= kFewFirstBytes);
    const bool watchIdle = anchored_ || jump;
    for (size_t p = 0; p < n; ++p) {
      if (watchIdle && idle_[static_cast<size_t>(s)] != 0) {
        if (anchored_) return 0;
        {
          const size_t q = NextCandidate(plan_, in, n, p);
          if (q >= n) return 0;  // no match can be empty, so none is left
          if (q != p) {
            s = IdleState(isWordChar(in[q - 1]));
            if (s < 0) return -1;
            p = q;
          }
        }
      }
      int32_t t = trans_[static_cast<size_t>(s) * static_cast<size_t>(width_) + byteClass_[in[p]]];
      if (t < 0) {
        if (t == kMatch) return 1;
        if (Thrashing(p + 1)) return -1;
        t = StepForward(s, in[p]);
        if (t == kMatch) return 1;
        if (t < 0) return -1;
      }
      s = t;
    }
    return FinalForward(s) ? 1 : 0;
  }

  // ---- backward ----

  int32_t FillState(std::span<const uint16_t> later, int byte, Context ctx) {
    Scratch& sc = ThreadScratch();
    SparseSet& here = sc.set[1];
    FillBackward(st_, plan_, later, byte, ctx, here, sc.buckets);
    std::vector<uint16_t> set(here.begin(), here.end());
    const uint8_t hasStart = here.Has(start_) ? 1 : 0;
    return Intern(set, hasStart);
  }

  static int BeforeKind(const uint8_t* in, size_t p) {
    if (p == 0) return kBeforeNone;
    return isWordChar(in[p - 1]) ? kBeforeWord : kBeforeOther;
  }

  static Context BackwardContext(int before, bool end, int byte) {
    const bool prevWord = before == kBeforeWord;
    const bool nextWord = byte >= 0 && isWordChar(static_cast<uint8_t>(byte));
    return Context{before == kBeforeNone, end, prevWord != nextWord};
  }

  int32_t StepBackward(int32_t s, uint8_t b, int before) {
    const size_t slot =
        static_cast<size_t>(s) * static_cast<size_t>(width_) + byteClass_[b] * 3u + static_cast<size_t>(before);
    if (const int32_t t = trans_[slot]; t != kUnknown) return t;
    const std::vector<uint16_t> later = sets_[static_cast<size_t>(s)];  // Intern may move it
    const int resets = resets_;
    const int32_t t = FillState(later, b, BackwardContext(before, false, b));
    // After a start-over the table holds no row of s any more.
    if (t >= 0 && resets_ == resets) trans_[slot] = t;
    return t;
  }

  bool HasStart(int32_t s) const { return (flags_[static_cast<size_t>(s)] & 1) != 0; }

  int RunBackward(const uint8_t* in, size_t n) {
    const int before_end = BeforeKind(in, n);
    int32_t s = initialBackward_[static_cast<size_t>(before_end)];
    if (s == kUnknown) {
      s = FillState({}, -1, BackwardContext(before_end, true, -1));
      if (s < 0) return -1;
      initialBackward_[static_cast<size_t>(before_end)] = s;
    }
    if (HasStart(s) && (!anchored_ || n == 0)) return 1;
    for (size_t p = n; p-- > 0;) {
      const int before = BeforeKind(in, p);
      const int32_t t = trans_[static_cast<size_t>(s) * static_cast<size_t>(width_) +
                               byteClass_[in[p]] * 3u + static_cast<size_t>(before)];
      if (t < 0 && Thrashing(n - p)) return -1;
      s = t >= 0 ? t : StepBackward(s, in[p], before);
      if (s < 0) return -1;
      if (HasStart(s) && (!anchored_ || p == 0)) return 1;
    }
    return 0;
  }

  const std::vector<State>& st_;
  const MatchPlan& plan_;
  uint16_t start_;
  bool anchored_;
  int classes_ = 1;
  int width_ = 1;
  std::array<uint8_t, 256> byteClass_{};
  std::vector<int32_t> trans_;
  std::vector<std::vector<uint16_t>> sets_;
  std::vector<uint8_t> flags_;
  // Forward: no attempt in flight (an empty set, past position 0), where
  // the scan may jump to the next byte that can begin a match.
  std::vector<uint8_t> idle_;
  std::vector<int8_t> final_;
  std::unordered_map<std::string, int32_t> ids_;
  std::array<int32_t, 3> initialBackward_{};
  std::array<int32_t, 2> idleState_{};
  size_t bytes_ = 0;
  int resets_ = 0;
  size_t made_ = 0;  // states made by the current match
};

}  // namespace detail

namespace {

// Inputs at least this long, or a pattern matched this often, run on the
// DFA: building its states costs more than one short simulation.
constexpr size_t kDfaMinInput = 256;
constexpr uint32_t kDfaWarmUses = 4;
constexpr uint32_t kDfaMaxGiveUps = 2;

// 1 or 0 from the pattern's DFA; -1 when the simulation must answer (the
// DFA is in use by another matcher, or the match outgrew its budget).
int MatchByDfa(const CompiledRegex& re, const MatchPlan& plan, const uint8_t* in, size_t n) {
  if (n < kDfaMinInput && plan.uses.fetch_add(1, std::memory_order_relaxed) < kDfaWarmUses) return -1;
  if (plan.dfaGaveUp.load(std::memory_order_relaxed) >= kDfaMaxGiveUps) return -1;
  std::unique_lock lock(plan.dfaMu, std::try_to_lock);
  if (!lock.owns_lock()) return -1;
  if (!plan.dfa) plan.dfa = std::make_unique<detail::Dfa>(re, plan);
  Scratch& s = ThreadScratch();
  s.Prepare(re.states.size(), size_t{plan.maxDepth} + 1);
  const int m = plan.dfa->Run(in, n);
  if (m < 0 && plan.dfaGaveUp.fetch_add(1, std::memory_order_relaxed) + 1 >= kDfaMaxGiveUps) {
    plan.dfa.reset();  // its memory goes with it
  }
  return m;
}

}  // namespace

CompiledPattern::CompiledPattern(std::string_view pattern, FailSecureCounter* fs) : fs_(fs) {
  if (auto st = compile(pattern, re_); !st) error_ = st.error().message();
  if (!IsFailSecure()) plan_ = MakePlan(re_);
}

CompiledPattern::~CompiledPattern() = default;
CompiledPattern::CompiledPattern(CompiledPattern&&) noexcept = default;
CompiledPattern& CompiledPattern::operator=(CompiledPattern&&) noexcept = default;

bool CompiledPattern::Matches(std::string_view text) const {
  return Match(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool CompiledPattern::MatchBytes(std::span<const uint8_t> bytes) const {
  return Match(bytes.data(), bytes.size());
}

bool CompiledPattern::Match(const uint8_t* in, size_t n) const {
  if (IsFailSecure() || !plan_) {
    (fs_ ? *fs_ : PackageFailSecureCounter()).tick();
    return true;
  }
  if (plan_->backward && !plan_->prefix.empty() && NextCandidate(*plan_, in, n, 0) >= n) return false;
  if (const int m = MatchByDfa(re_, *plan_, in, n); m >= 0) return m == 1;
  if (plan_->backward) return BackwardRun(re_, *plan_, in, n).Run(re_.startState, re_.anchored);
  return ForwardRun(re_, *plan_, in, n).Run(re_.startState, re_.anchored);
}

bool CompiledPattern::MatchesBySimulationForTest(std::string_view text) const {
  if (IsFailSecure() || !plan_) return true;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  if (plan_->backward) return BackwardRun(re_, *plan_, in, text.size()).Run(re_.startState, re_.anchored);
  return ForwardRun(re_, *plan_, in, text.size()).Run(re_.startState, re_.anchored);
}

CompiledPattern Compile(std::string_view pattern) { return CompiledPattern(pattern, nullptr); }

}  // namespace orv::nfaregex
