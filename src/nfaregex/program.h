// The compiled form of a rule pattern: a Thompson-construction NFA over bytes
// in the small fixed dialect that REGEX and LINE_REGEX conditions are written
// in, and the compiler that builds it. A program is filled once and read-only
// afterwards, so any number of threads may read it. Matching lives in
// nfaregex.h; most callers want Compile() or Cache from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::nfaregex {

// Limits that bound every compilation (and so every match).
inline constexpr size_t kMaxPatternBytes = 500;  // longer patterns are refused unparsed
inline constexpr size_t kMaxStates = 2048;       // the final opMatch included
inline constexpr size_t kMaxClasses = 128;       // bracket and built-in classes
inline constexpr size_t kMaxRanges = 512;        // ranges of all classes together
inline constexpr int kMaxRepeat = 20;            // largest n and m of {n,m}

// The four refusal texts of the compiler.
inline constexpr std::string_view kErrTooComplex = "nfaregex: pattern too complex";
inline constexpr std::string_view kErrInvalid = "nfaregex: invalid pattern";
inline constexpr std::string_view kErrTooManyClasses = "nfaregex: too many character classes";
inline constexpr std::string_view kErrTooManyRanges = "nfaregex: too many character ranges";
// Constructs of other dialects that this one does not have; refused rather
// than read as literal text. The message names the construct.
inline constexpr std::string_view kErrUnsupportedPrefix = "nfaregex: unsupported construct ";

enum class Opcode : uint8_t {
  opChar = 0,          // consumes the byte c
  opAny = 1,           // consumes any byte except LF
  opClass = 2,         // consumes a byte of class c (or not in it, with classNegate)
  opSplit = 3,         // continues at out1 and out2
  opJump = 4,          // continues at out1
  opMatch = 5,         // accepts
  opBegin = 6,         // holds at input position 0 only
  opEnd = 7,           // holds at the end of the input only
  opWordBoundary = 8,  // holds where word-ness of the bytes around the position differs
  opLookahead = 9,     // holds when the sub-program at out1 matches here; then out2
  opNegLookahead = 10, // holds when it does not; then out2
};

struct State {
  Opcode op = Opcode::opChar;
  uint8_t c = 0;  // the literal byte of opChar, the class index of opClass
  uint16_t out1 = 0;
  uint16_t out2 = 0;
  bool classNegate = false;
};

// Inclusive byte range; a reversed range (lo > hi) holds no byte.
struct CharRange {
  uint8_t lo = 0;
  uint8_t hi = 0;
};

// compiledRegex. Class k covers classRange[classStart[k], classStart[k] + classLen[k]).
// classLen is 16 bits wide: a single bracket class may legitimately hold up to
// kMaxRanges ranges (repeated members), which an 8-bit count would wrap.
struct CompiledRegex {
  std::vector<State> states;
  std::vector<CharRange> classRange;
  std::vector<uint16_t> classStart;
  std::vector<uint16_t> classLen;
  uint16_t startState = 0;
  bool anchored = false;   // the first non-jump state from startState is opBegin
  bool valid = false;      // compilation finished without error
  bool unsafePat = false;  // the unsafe-pattern rule refused the pattern
};

// Fills prog from pattern. On failure returns one of the four texts above;
// prog.valid then stays false and its lists hold whatever was appended.
[[nodiscard]] base::Status compile(std::string_view pattern, CompiledRegex& prog);

// The unsafe-pattern rule: patterns longer than kMaxPatternBytes, and a
// quantified or alternating group that is itself followed by *, + or {, are
// refused before parsing (they are the shapes that blow up backtracking
// engines and Thompson programs alike).
bool isUnsafePattern(std::string_view pattern);

// A word byte: [0-9A-Za-z_].
inline bool isWordChar(uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
}

}  // namespace orv::nfaregex
