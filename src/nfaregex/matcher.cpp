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
#include <algorithm>
#include <cstring>
#include <string>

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

struct MatchPlan {
  std::vector<Bits256> classBits;  // per class, before negation

  // Forward search: the bytes that can begin a match, when a match can't be
  // empty (otherwise there is nothing to skip).
  bool canSkip = false;
  Bits256 firstBytes{};
  int singleFirstByte = -1;
  std::string prefix;  // bytes every match begins with, when there are several

  // Backward search, used when the program holds a lookahead.
  bool backward = false;
  Adjacency revConsume;  // consuming predecessors, by the state they lead to
  Adjacency revEps;      // non-consuming predecessors, by the state they lead to
  std::vector<uint8_t> depth;  // lookahead nesting of each live state
  uint8_t maxDepth = 0;
  std::vector<uint16_t> accepts;  // every live opMatch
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

  // A chain of literal bytes from the start, with nothing else on the way,
  // lets the scan jump with memmem instead of testing each byte.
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
  } else {
    PlanFirstBytes(re, *plan);
  }
  return plan;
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
          const size_t q = NextCandidate(p);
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
  size_t NextCandidate(size_t p) const {
    if (!plan_.prefix.empty()) {
      const void* hit = p < n_ ? memmem(in_ + p, n_ - p, plan_.prefix.data(), plan_.prefix.size()) : nullptr;
      return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - in_) : n_;
    }
    if (plan_.singleFirstByte >= 0) {
      const void* hit = p < n_ ? std::memchr(in_ + p, plan_.singleFirstByte, n_ - p) : nullptr;
      return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - in_) : n_;
    }
    while (p < n_ && !TestBit(plan_.firstBytes, in_[p])) ++p;
    return p;
  }

  // Adds the closure of k at position p; true when it reaches opMatch.
  bool Closure(SparseSet& set, std::vector<uint16_t>& run, uint16_t k, size_t p) {
    auto& stack = s_.stack;
    stack.clear();
    stack.push_back(k);
    while (!stack.empty()) {
      k = stack.back();
      stack.pop_back();
      if (k >= st_.size() || set.Has(k)) continue;
      set.Add(k);
      const State& s = st_[k];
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
          if (p == 0) stack.push_back(s.out1);
          break;
        case Opcode::opEnd:
          if (p == n_) stack.push_back(s.out1);
          break;
        case Opcode::opWordBoundary:
          if (AtWordBoundary(in_, n_, p)) stack.push_back(s.out1);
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
      here->Clear();
      if (p < n_) {
        const uint8_t b = in_[p];
        for (const uint16_t t : *later) {
          for (const uint16_t q : plan_.revConsume.Of(t)) {
            if (!here->Has(q) && Consumes(st_[q], plan_, b)) Add(*here, q);
          }
        }
      }
      for (const uint16_t m : plan_.accepts) {
        if (!here->Has(m)) Add(*here, m);
      }
      // Deeper sub-programs first: a lookahead reads its sub-program's
      // membership at this same position.
      for (size_t d = plan_.maxDepth + 1; d-- > 0;) Drain(*here, d, p);
      if (here->Has(start) && (!anchored || p == 0)) return true;
      std::swap(later, here);
    }
    return false;
  }

 private:
  void Add(SparseSet& set, uint16_t k) {
    set.Add(k);
    s_.buckets[plan_.depth[k]].push_back(k);
  }

  void Drain(SparseSet& set, size_t d, size_t p) {
    auto& work = s_.buckets[d];
    while (!work.empty()) {
      const uint16_t t = work.back();
      work.pop_back();
      for (const uint16_t q : plan_.revEps.Of(t)) {
        if (!set.Has(q) && Holds(set, st_[q], p)) Add(set, q);
      }
    }
  }

  bool Holds(const SparseSet& set, const State& s, size_t p) const {
    switch (s.op) {
      case Opcode::opBegin:
        return p == 0;
      case Opcode::opEnd:
        return p == n_;
      case Opcode::opWordBoundary:
        return AtWordBoundary(in_, n_, p);
      case Opcode::opLookahead:
        return s.out1 < st_.size() && set.Has(s.out1);
      case Opcode::opNegLookahead:
        return !(s.out1 < st_.size() && set.Has(s.out1));
      default:  // opSplit, opJump
        return true;
    }
  }

  const std::vector<State>& st_;
  const MatchPlan& plan_;
  const uint8_t* in_;
  size_t n_;
  Scratch& s_;
};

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
  if (plan_->backward) return BackwardRun(re_, *plan_, in, n).Run(re_.startState, re_.anchored);
  return ForwardRun(re_, *plan_, in, n).Run(re_.startState, re_.anchored);
}

CompiledPattern Compile(std::string_view pattern) { return CompiledPattern(pattern, nullptr); }

}  // namespace orv::nfaregex
