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

// Whether an accept state is reachable from start without passing `banned`.
bool AcceptReachable(const std::vector<State>& st, uint16_t start, int banned,
                     std::vector<uint8_t>& seen, std::vector<uint16_t>& stack) {
  seen.assign(st.size(), 0);
  stack.clear();
  stack.push_back(start);
  while (!stack.empty()) {
    const uint16_t k = stack.back();
    stack.pop_back();
    if (k >= st.size() || seen[k] || k == banned) continue;
    seen[k] = 1;
    if (st[k].op == Opcode::opMatch) return true;
    uint16_t out[2];
    int n = 0;
    Successors(st[k], out, n);
    for (int i = 0; i < n; ++i) stack.push_back(out[i]);
  }
  return false;
}

bool ForcedEpsilon(Opcode op) {
  return op == Opcode::opJump || op == Opcode::opBegin || op == Opcode::opEnd ||
         op == Opcode::opWordBoundary;
}

}  // namespace

std::string RequiredLiteral(const nfaregex::CompiledRegex& prog) {
  const std::vector<State>& st = prog.states;
  if (!prog.valid || prog.unsafePat || st.empty() || st.size() > kMaxLiteralAnalysisStates) return "";
  std::vector<uint8_t> seen;
  std::vector<uint16_t> stack;
  if (!AcceptReachable(st, prog.startState, -1, seen, stack)) return "";
  const std::vector<uint8_t> reachable = seen;

  std::vector<uint8_t> necessary(st.size(), 0);
  for (size_t k = 0; k < st.size(); ++k) {
    if (!reachable[k] || st[k].op != Opcode::opChar) continue;
    necessary[k] = !AcceptReachable(st, prog.startState, static_cast<int>(k), seen, stack);
  }

  std::string best;
  for (size_t k = 0; k < st.size(); ++k) {
    if (!necessary[k]) continue;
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
