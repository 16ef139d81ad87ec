// Recursive-descent compiler from the pattern dialect to a Thompson program.
// Recursion depth is bounded by the nesting of groups in at most
// kMaxPatternBytes bytes, since longer patterns never reach the parser.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

#include "nfaregex/program.h"

namespace orv::nfaregex {
namespace {

using base::Error;
using base::Result;

// A piece of program under construction: `end` is a state whose out1 is
// still open and is set by the caller.
struct Frag {
  uint16_t start;
  uint16_t end;
};

constexpr std::array<CharRange, 1> kDigitRanges{{{'0', '9'}}};
constexpr std::array<CharRange, 6> kSpaceRanges{
    {{' ', ' '}, {'\t', '\t'}, {'\n', '\n'}, {'\r', '\r'}, {'\f', '\f'}, {'\v', '\v'}}};
constexpr std::array<CharRange, 4> kWordRanges{{{'a', 'z'}, {'A', 'Z'}, {'0', '9'}, {'_', '_'}}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Escapes of other dialects: back-references, \A \Z \z \B, \x hex and
// \p{...} / \P{...} properties. Read as literals they would silently
// match something else than their author meant.
bool IsForeignEscape(char c) {
  return (c >= '1' && c <= '9') || c == 'A' || c == 'Z' || c == 'z' || c == 'B' || c == 'x' ||
         c == 'p' || c == 'P';
}

// The ranges of the bytes outside `ranges` (any order, may overlap).
template <size_t N>
std::vector<CharRange> Complement(const std::array<CharRange, N>& ranges) {
  std::array<CharRange, N> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(), [](CharRange a, CharRange b) { return a.lo < b.lo; });
  std::vector<CharRange> out;
  int next = 0;  // the lowest byte not yet covered or emitted
  for (const CharRange& r : sorted) {
    if (r.lo > next) out.push_back({static_cast<uint8_t>(next), static_cast<uint8_t>(r.lo - 1)});
    next = std::max(next, r.hi + 1);
  }
  if (next <= 255) out.push_back({static_cast<uint8_t>(next), 255});
  return out;
}

class compiler {
 public:
  compiler(std::string_view pattern, CompiledRegex& prog) : p_(pattern), prog_(prog) {}

  base::Status Run() {
    ORV_ASSIGN_OR_RETURN(Frag f, compileRegex());
    if (pos_ != p_.size()) return Fail(kErrInvalid);  // an unbalanced ')'
    ORV_ASSIGN_OR_RETURN(uint16_t m, emit(Opcode::opMatch));
    prog_.states[f.end].out1 = m;
    prog_.startState = f.start;
    prog_.anchored = FirstNonJumpIsBegin(f.start);
    prog_.valid = true;
    return base::Ok();
  }

 private:
  static std::unexpected<Error> Fail(std::string_view text) {
    return std::unexpected<Error>(Error(std::string(text)));
  }
  static std::unexpected<Error> Unsupported(std::string_view construct) {
    std::string text(kErrUnsupportedPrefix);
    text += '"';
    text.append(construct);
    text += '"';
    return std::unexpected<Error>(Error(std::move(text)));
  }

  // A "?" right after a quantifier makes it lazy in other dialects.
  base::Status RefuseLazy(std::string_view quantifier) {
    if (!Peek('?')) return base::Ok();
    return Unsupported(std::string(quantifier) + "?");
  }

  bool AtEnd() const { return pos_ >= p_.size(); }
  bool Peek(char c) const { return pos_ < p_.size() && p_[pos_] == c; }

  Result<uint16_t> emit(Opcode op, uint8_t c = 0, uint16_t out1 = 0, uint16_t out2 = 0,
                        bool negate = false) {
    if (prog_.states.size() >= kMaxStates) return Fail(kErrTooComplex);
    prog_.states.push_back(State{op, c, out1, out2, negate});
    return static_cast<uint16_t>(prog_.states.size() - 1);
  }

  State& At(uint16_t k) { return prog_.states[k]; }

  bool FirstNonJumpIsBegin(uint16_t k) const {
    const auto& st = prog_.states;
    // A chain of jumps can't be longer than the program; the bound only
    // guards against a cycle.
    for (size_t steps = 0; k < st.size() && steps <= st.size(); ++steps) {
      if (st[k].op != Opcode::opJump) return st[k].op == Opcode::opBegin;
      k = st[k].out1;
    }
    return false;
  }

  // Alternation; three alternatives nest to the left.
  Result<Frag> compileRegex() {
    ORV_ASSIGN_OR_RETURN(Frag f, compileBranch());
    while (Peek('|')) {
      ++pos_;
      ORV_ASSIGN_OR_RETURN(Frag g, compileBranch());
      ORV_ASSIGN_OR_RETURN(uint16_t s, emit(Opcode::opSplit, 0, f.start, g.start));
      ORV_ASSIGN_OR_RETURN(uint16_t j, emit(Opcode::opJump));
      At(f.end).out1 = j;
      At(g.end).out1 = j;
      f = {s, j};
    }
    return f;
  }

  // Concatenation, opened by a jump so that an empty branch is a fragment too.
  Result<Frag> compileBranch() {
    ORV_ASSIGN_OR_RETURN(uint16_t b, emit(Opcode::opJump));
    uint16_t last = b;
    while (!AtEnd() && p_[pos_] != '|' && p_[pos_] != ')') {
      ORV_ASSIGN_OR_RETURN(Frag a, compileAtom());
      At(last).out1 = a.start;
      last = a.end;
    }
    return Frag{b, last};
  }

  // One piece and at most one quantifier after it.
  Result<Frag> compileAtom() {
    const size_t piece_pos = pos_;
    ORV_ASSIGN_OR_RETURN(Frag f, compilePiece());
    if (AtEnd()) return f;
    switch (p_[pos_]) {
      case '*': {
        ++pos_;
        ORV_RETURN_IF_ERROR(RefuseLazy("*"));
        return Star(f);
      }
      case '+': {
        ++pos_;
        ORV_RETURN_IF_ERROR(RefuseLazy("+"));
        ORV_ASSIGN_OR_RETURN(uint16_t s, emit(Opcode::opSplit, 0, f.start));
        At(f.end).out1 = s;
        ORV_ASSIGN_OR_RETURN(uint16_t x, emit(Opcode::opJump));
        At(s).out2 = x;
        return Frag{f.start, x};
      }
      case '?': {
        ++pos_;
        ORV_RETURN_IF_ERROR(RefuseLazy("?"));
        ORV_ASSIGN_OR_RETURN(uint16_t x, emit(Opcode::opJump));
        ORV_ASSIGN_OR_RETURN(uint16_t s, emit(Opcode::opSplit, 0, f.start, x));
        At(f.end).out1 = x;
        return Frag{s, x};
      }
      case '{':
        return compileCountedRepetition(f, piece_pos);
      default:
        return f;
    }
  }

  Result<Frag> Star(Frag f) {
    ORV_ASSIGN_OR_RETURN(uint16_t s, emit(Opcode::opSplit, 0, f.start));
    ORV_ASSIGN_OR_RETURN(uint16_t back, emit(Opcode::opJump, 0, s));
    At(f.end).out1 = back;
    ORV_ASSIGN_OR_RETURN(uint16_t x, emit(Opcode::opJump));
    At(s).out2 = x;
    return Frag{s, x};
  }

  Result<Frag> Single(Opcode op, uint8_t c = 0) {
    ORV_ASSIGN_OR_RETURN(uint16_t k, emit(op, c));
    return Frag{k, k};
  }

  Result<Frag> compilePiece() {
    if (AtEnd()) return Fail(kErrInvalid);
    const char c = p_[pos_++];
    switch (c) {
      case '$':
        return Single(Opcode::opEnd);
      case '(':
        return compileGroup();
      case '.':
        return Single(Opcode::opAny);
      case '[':
        return compileCharClass();
      case '\\':
        return compileEscape();
      case '^':
        return Single(Opcode::opBegin);
      default:
        return Single(Opcode::opChar, static_cast<uint8_t>(c));
    }
  }

  base::Status ExpectClose() {
    if (!Peek(')')) return Fail(kErrInvalid);
    ++pos_;
    return base::Ok();
  }

  Result<Frag> compileGroup() {
    if (Peek('?')) {
      ++pos_;
      if (AtEnd()) return Fail(kErrInvalid);
      const char kind = p_[pos_];
      if (kind == '!' || kind == '=') {
        ++pos_;
        return compileLookahead(kind == '!');
      }
      if (kind != ':') return Fail(kErrInvalid);  // inline flags, named groups, lookbehind
      ++pos_;
    }
    ORV_ASSIGN_OR_RETURN(Frag f, compileRegex());
    ORV_RETURN_IF_ERROR(ExpectClose());
    return f;
  }

  // The sub-program ends in its own accept state; the lookahead state runs it
  // from out1 and continues at out2.
  Result<Frag> compileLookahead(bool negative) {
    ORV_ASSIGN_OR_RETURN(Frag f, compileRegex());
    ORV_RETURN_IF_ERROR(ExpectClose());
    ORV_ASSIGN_OR_RETURN(uint16_t m, emit(Opcode::opMatch));
    At(f.end).out1 = m;
    ORV_ASSIGN_OR_RETURN(uint16_t j, emit(Opcode::opJump));
    ORV_ASSIGN_OR_RETURN(
        uint16_t k, emit(negative ? Opcode::opNegLookahead : Opcode::opLookahead, 0, f.start, j));
    return Frag{k, j};
  }

  Result<Frag> compileEscape() {
    if (AtEnd()) return Fail(kErrInvalid);
    const char c = p_[pos_++];
    switch (c) {
      case 'd':
      case 'D':
        return emitBuiltinClass(c == 'd', kDigitRanges);
      case 's':
      case 'S':
        return emitBuiltinClass(c == 's', kSpaceRanges);
      case 'w':
      case 'W':
        return emitBuiltinClass(c == 'w', kWordRanges);
      case 'b':
        return Single(Opcode::opWordBoundary);
      case 'n':
        return Single(Opcode::opChar, '\n');
      case 'r':
        return Single(Opcode::opChar, '\r');
      case 't':
        return Single(Opcode::opChar, '\t');
      default:
        if (IsForeignEscape(c)) return Unsupported(std::string("\\") + c);
        return Single(Opcode::opChar, static_cast<uint8_t>(c));
    }
  }

  base::Status AppendRange(uint8_t lo, uint8_t hi) {
    if (prog_.classRange.size() >= kMaxRanges) return Fail(kErrTooManyRanges);
    prog_.classRange.push_back({lo, hi});
    return base::Ok();
  }

  Result<Frag> FinishClass(size_t first_range, bool negate) {
    prog_.classStart.push_back(static_cast<uint16_t>(first_range));
    prog_.classLen.push_back(static_cast<uint16_t>(prog_.classRange.size() - first_range));
    ORV_ASSIGN_OR_RETURN(Frag f,
                         Single(Opcode::opClass, static_cast<uint8_t>(prog_.classStart.size() - 1)));
    At(f.start).classNegate = negate;
    return f;
  }

  template <size_t N>
  Result<Frag> emitBuiltinClass(bool positive, const std::array<CharRange, N>& ranges) {
    if (prog_.classStart.size() >= kMaxClasses) return Fail(kErrTooManyClasses);
    const size_t first = prog_.classRange.size();
    for (const CharRange& r : ranges) ORV_RETURN_IF_ERROR(AppendRange(r.lo, r.hi));
    return FinishClass(first, !positive);
  }

  // One member byte after a backslash inside brackets; a backslash that ends
  // the pattern stands for itself.
  uint8_t parseClassEscape() {
    if (AtEnd()) return '\\';
    switch (const char c = p_[pos_++]) {
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return static_cast<uint8_t>(c);
    }
  }

  uint8_t ClassMember() {
    if (p_[pos_] == '\\') {
      ++pos_;
      return parseClassEscape();
    }
    return static_cast<uint8_t>(p_[pos_++]);
  }

  // \d \s \w and their negations inside brackets: the class's ranges
  // (or those of its complement) join the bracket's.
  template <size_t N>
  base::Status AppendBuiltin(bool positive, const std::array<CharRange, N>& ranges) {
    if (positive) {
      for (const CharRange& r : ranges) ORV_RETURN_IF_ERROR(AppendRange(r.lo, r.hi));
    } else {
      for (const CharRange& r : Complement(ranges)) ORV_RETURN_IF_ERROR(AppendRange(r.lo, r.hi));
    }
    return base::Ok();
  }

  // A class escape at pos_ (a backslash and one of dDsSwW) appended; false
  // when there is none there.
  Result<bool> ClassEscapeMember() {
    if (pos_ + 1 >= p_.size() || p_[pos_] != '\\') return false;
    const char c = p_[pos_ + 1];
    base::Status st = base::Ok();
    switch (c) {
      case 'd': case 'D': st = AppendBuiltin(c == 'd', kDigitRanges); break;
      case 's': case 'S': st = AppendBuiltin(c == 's', kSpaceRanges); break;
      case 'w': case 'W': st = AppendBuiltin(c == 'w', kWordRanges); break;
      default:
        if (IsForeignEscape(c)) return Unsupported(std::string("\\") + c);
        return false;
    }
    if (!st) return std::unexpected(st.error());
    pos_ += 2;
    return true;
  }

  Result<Frag> compileCharClass() {
    if (prog_.classStart.size() >= kMaxClasses) return Fail(kErrTooManyClasses);
    const size_t first = prog_.classRange.size();
    bool negate = false;
    if (Peek('^') || Peek('!')) {
      ++pos_;
      negate = true;
    }
    for (bool first_member = true;; first_member = false) {
      if (AtEnd()) return Fail(kErrInvalid);
      if (p_[pos_] == ']' && !first_member) {
        ++pos_;
        break;
      }
      ORV_ASSIGN_OR_RETURN(bool builtin, ClassEscapeMember());
      if (builtin) continue;
      const uint8_t lo = ClassMember();
      uint8_t hi = lo;
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        hi = ClassMember();
      }
      ORV_RETURN_IF_ERROR(AppendRange(lo, hi));
    }
    return FinishClass(first, negate);
  }

  // A malformed brace is skipped up to and including the next '}' (or to the
  // end of the pattern) and the piece stands once.
  Frag SkipMalformedBrace(size_t brace, Frag f) {
    const size_t close = p_.find('}', brace);
    pos_ = close == std::string_view::npos ? p_.size() : close + 1;
    return f;
  }

  // Reads decimal digits; values above kMaxRepeat saturate, so any number of
  // digits reads safely.
  bool ReadCount(int& out) {
    const size_t begin = pos_;
    int v = 0;
    while (!AtEnd() && IsDigit(p_[pos_])) {
      if (v <= kMaxRepeat) v = v * 10 + (p_[pos_] - '0');
      ++pos_;
    }
    out = v;
    return pos_ > begin;
  }

  // A further copy of the piece, by parsing its text again.
  Result<Frag> CopyPiece(size_t piece_pos) {
    const size_t saved = pos_;
    pos_ = piece_pos;
    auto f = compilePiece();
    pos_ = saved;
    return f;
  }

  Result<Frag> compileCountedRepetition(Frag f, size_t piece_pos) {
    const size_t brace = pos_++;
    int n = 0;
    if (!ReadCount(n)) return SkipMalformedBrace(brace, f);
    bool has_comma = false;
    bool bounded = true;
    int m = n;
    if (Peek(',')) {
      ++pos_;
      has_comma = true;
      bounded = ReadCount(m);
    }
    if (!Peek('}')) return SkipMalformedBrace(brace, f);
    ++pos_;
    ORV_RETURN_IF_ERROR(RefuseLazy(p_.substr(brace, pos_ - brace)));
    if (n > kMaxRepeat) return Fail(kErrTooComplex);
    if (has_comma && bounded) {
      if (m < n) return Fail(kErrInvalid);
      if (m > kMaxRepeat) return Fail(kErrTooComplex);
    }

    if (n == 0 && !bounded) return Star(f);  // {0,}
    if (n == 0 && m == 0) {                  // {0} and {0,0}: the empty string
      ORV_ASSIGN_OR_RETURN(uint16_t e, emit(Opcode::opJump));
      return Frag{e, e};
    }
    uint16_t last = f.end;
    for (int i = 1; i < n; ++i) {
      ORV_ASSIGN_OR_RETURN(Frag c, CopyPiece(piece_pos));
      At(last).out1 = c.start;
      last = c.end;
    }
    if (!has_comma) return Frag{f.start, last};  // {n}
    if (!bounded) {                               // {n,} with n >= 1
      ORV_ASSIGN_OR_RETURN(Frag c, CopyPiece(piece_pos));
      ORV_ASSIGN_OR_RETURN(uint16_t x, emit(Opcode::opJump));
      ORV_ASSIGN_OR_RETURN(uint16_t g, emit(Opcode::opSplit, 0, c.start, x));
      At(last).out1 = g;
      At(c.end).out1 = g;
      return Frag{f.start, x};
    }
    ORV_ASSIGN_OR_RETURN(uint16_t x, emit(Opcode::opJump));
    uint16_t start = f.start;
    int optional = m - n;
    if (n == 0) {  // {0,m}: the first copy is optional too
      ORV_ASSIGN_OR_RETURN(uint16_t g0, emit(Opcode::opSplit, 0, f.start, x));
      start = g0;
      optional = m - 1;
    }
    for (int i = 0; i < optional; ++i) {
      ORV_ASSIGN_OR_RETURN(Frag c, CopyPiece(piece_pos));
      ORV_ASSIGN_OR_RETURN(uint16_t g, emit(Opcode::opSplit, 0, c.start, x));
      At(last).out1 = g;
      last = c.end;
    }
    At(last).out1 = x;
    return Frag{start, x};
  }

  std::string_view p_;
  size_t pos_ = 0;
  CompiledRegex& prog_;
};

bool IsQuantifier(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

// The group opened at `open`: does it end, quantified or alternating, and is
// it followed by *, + or {?
bool GroupIsUnsafe(std::string_view p, size_t open) {
  size_t j = open + 1;
  if (j < p.size() && p[j] == '?') {
    ++j;
    if (j < p.size() && (p[j] == ':' || p[j] == '=' || p[j] == '!')) ++j;
  }
  int depth = 1;
  bool quantified = false;
  bool alternating = false;
  while (j < p.size()) {
    const char c = p[j];
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) {
        const size_t after = j + 1;
        return (quantified || alternating) && after < p.size() &&
               (p[after] == '*' || p[after] == '+' || p[after] == '{');
      }
    } else if (IsQuantifier(c)) {
      quantified = true;
    } else if (c == '|' && depth == 1) {
      alternating = true;
    }
    ++j;
  }
  return false;
}

}  // namespace

bool isUnsafePattern(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes) return true;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
      continue;
    }
    if (pattern[i] == '(' && GroupIsUnsafe(pattern, i)) return true;
  }
  return false;
}

base::Status compile(std::string_view pattern, CompiledRegex& prog) {
  prog = CompiledRegex{};
  if (isUnsafePattern(pattern)) {
    prog.unsafePat = true;
    return std::unexpected<base::Error>(base::Error(std::string(kErrTooComplex)));
  }
  return compiler(pattern, prog).Run();
}

}  // namespace orv::nfaregex
