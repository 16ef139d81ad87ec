// A deliberately naive matcher for differential tests: one attempt per start
// position, each a plain set simulation, lookaheads answered by running their
// sub-program from scratch (nested ones included). Quadratic and slow; only
// for short inputs.
#pragma once

#include <set>
#include <string_view>

#include "nfaregex/program.h"

namespace orv::nfaregex::testing {

// Keeps only a reference to the program, which must outlive the matcher. The mutable in_ is reset
// by every Matches call, so one matcher must not serve two threads at once.
class ReferenceMatcher {
 public:
  explicit ReferenceMatcher(const CompiledRegex& re) : re_(re) {}

  bool Matches(std::string_view in) const {
    in_ = in;
    // An anchored program is tried only from position 0. Otherwise every start up to and including
    // in.size() is tried, so a pattern matching the empty string also matches empty input.
    if (re_.anchored) return RunFrom(re_.startState, 0);
    for (size_t p = 0; p <= in.size(); ++p) {
      if (RunFrom(re_.startState, p)) return true;
    }
    return false;
  }

 private:
  // Does some prefix of in[p..] take state k to an accept state?
  bool RunFrom(uint16_t k, size_t p) const {
    std::set<uint16_t> cur;
    Close(k, p, cur);
    for (;; ++p) {
      // Acceptance is checked before the end-of-input test, so a match completed at the last
      // position still counts. The loop ends false once no thread survives.
      for (uint16_t s : cur) {
        if (re_.states[s].op == Opcode::opMatch) return true;
      }
      if (cur.empty() || p == in_.size()) return false;
      const uint8_t b = static_cast<uint8_t>(in_[p]);
      std::set<uint16_t> next;
      for (uint16_t s : cur) {
        // A consuming state moves to out1 and its closure is taken at p + 1, so assertions reached
        // there see the next position.
        if (Consumes(re_.states[s], b)) Close(re_.states[s].out1, p + 1, next);
      }
      cur = std::move(next);
    }
  }

  void Close(uint16_t k, size_t p, std::set<uint16_t>& set) const {
    std::set<uint16_t> seen;
    CloseRec(k, p, set, seen);
  }

  void CloseRec(uint16_t k, size_t p, std::set<uint16_t>& set, std::set<uint16_t>& seen) const {
    // The seen set stops cycles through split and jump loops such as those of a*. An out-of-range
    // target is ignored.
    if (k >= re_.states.size() || !seen.insert(k).second) return;
    const State& s = re_.states[k];
    const size_t n = in_.size();
    switch (s.op) {
      case Opcode::opSplit:
        CloseRec(s.out1, p, set, seen);
        CloseRec(s.out2, p, set, seen);
        break;
      case Opcode::opJump:
        CloseRec(s.out1, p, set, seen);
        break;
      case Opcode::opBegin:
        if (p == 0) CloseRec(s.out1, p, set, seen);
        break;
      case Opcode::opEnd:
        if (p == n) CloseRec(s.out1, p, set, seen);
        break;
      case Opcode::opWordBoundary: {
        const bool before = p >= 1 && isWordChar(static_cast<uint8_t>(in_[p - 1]));
        const bool after = p < n && isWordChar(static_cast<uint8_t>(in_[p]));
        if (before != after) CloseRec(s.out1, p, set, seen);
        break;
      }
      case Opcode::opLookahead:
        // The lookahead sub-program at out1 runs from the same position without consuming input,
        // recursing for nested lookaheads. On success the closure continues at out2.
        if (RunFrom(s.out1, p)) CloseRec(s.out2, p, set, seen);
        break;
      case Opcode::opNegLookahead:
        if (!RunFrom(s.out1, p)) CloseRec(s.out2, p, set, seen);
        break;
      default:
        // Char, any, class and match states stay in the set. Match is then caught by the
        // acceptance loop in RunFrom.
        set.insert(k);
    }
  }

  bool Consumes(const State& s, uint8_t b) const {
    switch (s.op) {
      case Opcode::opChar:
        return s.c == b;
      case Opcode::opAny:
        return b != '\n';
      case Opcode::opClass: {
        bool in = false;
        // A class's ranges sit in shared arrays indexed by s.c. The start is widened to size_t
        // before adding the length, so classes of more than 255 ranges are scanned whole. Negation
        // flips the result at the end.
        for (size_t i = re_.classStart[s.c]; i < size_t{re_.classStart[s.c]} + re_.classLen[s.c]; ++i) {
          in = in || (re_.classRange[i].lo <= b && b <= re_.classRange[i].hi);
        }
        return in != s.classNegate;
      }
      default:
        return false;
    }
  }

  const CompiledRegex& re_;
  mutable std::string_view in_;
};

}  // namespace orv::nfaregex::testing
