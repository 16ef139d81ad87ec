#include "goengine/internal/required_literal.h"

#include <vector>

#include "nfaregex/nfaregex.h"

namespace orv::goengine::detail {
namespace {

using nfaregex::Opcode;
using nfaregex::State;

// Successors in the main program. Assertions count as passable and a
// lookahead as its continuation only: both add paths, so whatever lies on
// every path here lies on every path the matcher can take.
void Successors(const State& s, uint16_t out[2], int& n) {
  n = 0;
  switch (s.op) {
    case Opcode::opMatch:
      return;
    case Opcode::opSplit:
      out[n++] = s.out1;
      out[n++] = s.out2;
      return;
    case Opcode::opLookahead:
    case Opcode::opNegLookahead:
      out[n++] = s.out2;
      return;
    default:  // consuming states, jumps and assertions
      out[n++] = s.out1;
  }
}

// The states that lie on every path from start to an accept state: the
// dominators of a virtual exit that every accept state leads to. One
// pass of the iterative dominator algorithm over reverse postorder (Cooper,
// Harvey and Kennedy) costs about as much as a walk of the program, where
// banning each state in turn and walking again grew with its square.
// Empty when no accept state is reachable.
std::vector<uint8_t> NecessaryStates(const std::vector<State>& st, uint16_t start) {
  const size_t n = st.size();
  if (start >= n) return {};
  const size_t exit = n;  // the virtual exit
  auto successors = [&](size_t k, uint16_t out[2], int& c) {
    if (k == exit) {
      c = 0;
      return;
    }
    if (st[k].op == Opcode::opMatch) {
      out[0] = static_cast<uint16_t>(exit);
      c = 1;
      return;
    }
    Successors(st[k], out, c);
    int kept = 0;
    for (int i = 0; i < c; ++i) {
      if (out[i] < n) out[kept++] = out[i];
    }
    c = kept;
  };

  // Postorder numbers by an iterative depth-first walk.
  constexpr int kUnseen = -1;
  std::vector<int> post(n + 1, kUnseen);
  std::vector<uint32_t> order;  // states in postorder
  order.reserve(n + 1);
  std::vector<uint8_t> visited(n + 1, 0);
  struct Frame {
    uint32_t state;
    int next;
  };
  std::vector<Frame> stack;
  stack.push_back({start, 0});
  visited[start] = 1;
  while (!stack.empty()) {
    Frame& f = stack.back();
    uint16_t out[2];
    int c = 0;
    successors(f.state, out, c);
    if (f.next < c) {
      const uint16_t s = out[f.next++];
      if (!visited[s]) {
        visited[s] = 1;
        stack.push_back({s, 0});
      }
      continue;
    }
    post[f.state] = static_cast<int>(order.size());
    order.push_back(f.state);
    stack.pop_back();
  }
  if (!visited[exit]) return {};

  // Predecessors in one array, each state's run from first[s] to
  // first[s + 1]: one allocation where a list per state cost one each and
  // most of the analysis time.
  std::vector<uint32_t> first(n + 2, 0);
  for (uint32_t k : order) {
    uint16_t out[2];
    int c = 0;
    successors(k, out, c);
    for (int i = 0; i < c; ++i) ++first[out[i] + 1];
  }
  for (size_t k = 1; k < first.size(); ++k) first[k] += first[k - 1];
  std::vector<uint32_t> predList(first[n + 1]);
  {
    std::vector<uint32_t> fill(first.begin(), first.end() - 1);
    for (uint32_t k : order) {
      uint16_t out[2];
      int c = 0;
      successors(k, out, c);
      for (int i = 0; i < c; ++i) predList[fill[out[i]]++] = k;
    }
  }
  std::vector<int> idom(n + 1, kUnseen);
  idom[start] = static_cast<int>(start);
  auto intersect = [&](int a, int b) {
    while (a != b) {
      while (post[a] < post[b]) a = idom[a];
      while (post[b] < post[a]) b = idom[b];
    }
    return a;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = order.size(); i-- > 0;) {
      const uint32_t b = order[i];
      if (b == start) continue;
      int chosen = kUnseen;
      for (uint32_t j = first[b]; j < first[b + 1]; ++j) {
        const uint32_t p = predList[j];
        if (idom[p] == kUnseen) continue;
        chosen = chosen == kUnseen ? static_cast<int>(p) : intersect(static_cast<int>(p), chosen);
      }
      if (chosen != idom[b]) {
        idom[b] = chosen;
        changed = true;
      }
    }
  }

  std::vector<uint8_t> necessary(n, 0);
  for (int k = idom[exit];; k = idom[k]) {
    necessary[k] = 1;
    if (k == static_cast<int>(start)) break;
  }
  return necessary;
}

bool ForcedEpsilon(Opcode op) {
  return op == Opcode::opJump || op == Opcode::opBegin || op == Opcode::opEnd ||
         op == Opcode::opWordBoundary;
}

}  // namespace

std::string RequiredLiteral(const nfaregex::CompiledRegex& prog) {
  const std::vector<State>& st = prog.states;
  if (!prog.valid || prog.unsafePat || st.empty() || st.size() > kMaxLiteralAnalysisStates) return "";
  std::vector<uint8_t> necessary = NecessaryStates(st, prog.startState);
  if (necessary.empty()) return "";

  std::string best;
  for (size_t k = 0; k < st.size(); ++k) {
    if (!necessary[k] || st[k].op != Opcode::opChar) continue;
    // From a necessary byte state the path is forced onward through single
    // successors; each byte state met that way follows it directly.
    std::string run(1, static_cast<char>(st[k].c));
    size_t cur = st[k].out1;
    for (size_t steps = 0; cur < st.size() && steps < st.size(); ++steps) {
      const State& s = st[cur];
      if (s.op == Opcode::opChar) {
        run.push_back(static_cast<char>(s.c));
        cur = s.out1;
      } else if (ForcedEpsilon(s.op)) {
        cur = s.out1;
      } else {
        break;
      }
    }
    if (run.size() > best.size()) best = std::move(run);
  }
  return best;
}

std::string RequiredLiteral(std::string_view pattern) {
  const nfaregex::CompiledPattern cp = nfaregex::Compile(pattern);
  if (cp.IsFailSecure()) return "";
  return RequiredLiteral(cp.program());
}

std::string GlobRequiredLiteral(std::string_view p) {
  std::string best;
  std::string run;
  auto flush = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  for (size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '*') {
      flush();
      if (i + 1 < p.size() && p[i + 1] == '*') {
        i += 2;
        if (i < p.size() && p[i] == '/') ++i;
      } else {
        ++i;
      }
    } else if (c == '?') {
      flush();
      ++i;
    } else if (c == '[') {
      break;
    } else {
      run.push_back(c);
      ++i;
    }
  }
  flush();
  return best;
}

}  // namespace orv::goengine::detail
