// Our engine against two oracles on generated patterns and inputs: the
// naive per-position reference matcher (for the whole dialect, lookaheads
// included) and RE2 (for the part of the dialect that means the same there).
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

#include "nfaregex/nfaregex.h"
#include "reference.h"

namespace orv::nfaregex {
namespace {

class PatternGen {
 public:
  PatternGen(uint32_t seed, bool lookaheads) : rng_(seed), lookaheads_(lookaheads) {}

  std::string Pattern() { return Regex(3); }

  std::string Input() {
    static const char kAlphabet[] = "abc ab1_\n-\xe9";
    std::string s(Pick(0, 12), ' ');
    for (char& c : s) c = kAlphabet[Pick(0, sizeof kAlphabet - 2)];
    return s;
  }

 private:
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string Regex(int depth) {
    std::string out = Branch(depth);
    while (Pick(0, 4) == 0) out += "|" + Branch(depth);
    return out;
  }

  std::string Branch(int depth) {
    std::string out;
    for (int n = Pick(0, 4); n > 0; --n) out += Atom(depth);
    return out;
  }

  std::string Atom(int depth) {
    bool assertion = false;
    std::string piece = Piece(depth, assertion);
    if (assertion) return piece;  // RE2 and we differ on quantified assertions
    switch (Pick(0, 9)) {
      case 0: return piece + "*";
      case 1: return piece + "+";
      case 2: return piece + "?";
      case 3: return piece + "{" + std::to_string(Pick(0, 3)) + "}";
      case 4: return piece + "{" + std::to_string(Pick(0, 2)) + ",}";
      case 5: {
        const int n = Pick(0, 2);
        return piece + "{" + std::to_string(n) + "," + std::to_string(n + Pick(0, 2)) + "}";
      }
      default: return piece;
    }
  }

  std::string Piece(int depth, bool& assertion) {
    const int kinds = depth > 0 ? (lookaheads_ ? 18 : 16) : 13;
    switch (Pick(0, kinds - 1)) {
      case 0: case 1: case 2: return std::string(1, "abc"[Pick(0, 2)]);
      case 3: return ".";
      case 4: return "[ab]";
      case 5: return "[^a\\n]";
      case 6: return "[a-c1]";
      case 7: return "\\d";
      case 8: return "\\w";
      case 9: return "\\s";
      case 10: return "\\W";
      case 11: assertion = true; return "\\b";
      case 12: assertion = true; return Pick(0, 1) ? "^" : "$";
      case 13: case 14: return "(" + Regex(depth - 1) + ")";
      case 15: return "(?:" + Regex(depth - 1) + ")";
      case 16: assertion = true; return "(?=" + Regex(depth - 1) + ")";
      default: assertion = true; return "(?!" + Regex(depth - 1) + ")";
    }
  }

  std::mt19937 rng_;
  bool lookaheads_;
};

TEST(NfaregexDifferential, AgreesWithReferenceMatcher) {
  PatternGen gen(20240611, /*lookaheads=*/true);
  int compared = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string pattern = gen.Pattern();
    const CompiledPattern cp = Compile(pattern);
    if (!cp.ok()) continue;
    const testing::ReferenceMatcher ref(cp.program());
    for (int j = 0; j < 12; ++j) {
      const std::string in = gen.Input();
      ASSERT_EQ(cp.Matches(in), ref.Matches(in)) << "pattern " << pattern << " input " << in;
      ++compared;
    }
  }
  EXPECT_GT(compared, 20000);
}

TEST(NfaregexDifferential, AgreesWithRE2) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);  // bytes, as our engine sees them
  opts.set_log_errors(false);
  PatternGen gen(777, /*lookaheads=*/false);
  int compared = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string pattern = gen.Pattern();
    const CompiledPattern cp = Compile(pattern);
    const RE2 re2(pattern, opts);
    if (!cp.ok() || !re2.ok()) continue;
    for (int j = 0; j < 12; ++j) {
      const std::string in = gen.Input();
      ASSERT_EQ(cp.Matches(in), RE2::PartialMatch(in, re2)) << "pattern " << pattern << " input " << in;
      ++compared;
    }
  }
  EXPECT_GT(compared, 20000);
}

// Long inputs (which run on the DFA at once) and a pattern matched many
// times (whose DFA is then built up over short ones) against the
// simulation, lookaheads included: the DFA must never change an answer.
TEST(NfaregexDifferential, DfaAgreesWithTheSimulation) {
  PatternGen gen(4242, /*lookaheads=*/true);
  int compared = 0;
  for (int i = 0; i < 1500; ++i) {
    const std::string pattern = gen.Pattern();
    const CompiledPattern cp = Compile(pattern);
    if (!cp.ok()) continue;
    for (int j = 0; j < 16; ++j) {
      std::string in = gen.Input();
      if (j % 4 == 0) {
        while (in.size() < 300) in += gen.Input();
      }
      ASSERT_EQ(cp.Matches(in), cp.MatchesBySimulationForTest(in)) << "pattern " << pattern << " input " << in;
      ++compared;
    }
  }
  EXPECT_GT(compared, 15000);
}

// A pattern whose DFA would need thousands of states (the byte 13 places
// from the end is an "a"): the DFA starts over when full and, past a few
// starts, the simulation finishes the match; the answers stay right.
TEST(NfaregexDifferential, DfaOverItsBudgetStillAnswersRight) {
  for (const char* pattern : {"[ab]*a[ab]{12}c", "(?=[ab]*a[ab]{12}c)[ab]"}) {
    const CompiledPattern cp = Compile(pattern);
    ASSERT_TRUE(cp.ok()) << cp.error();
    std::mt19937 rng(9);
    std::string in(200000, 'a');
    for (char& c : in) c = "ab"[rng() % 2];
    EXPECT_FALSE(cp.Matches(in)) << pattern;
    std::string planted = in;
    planted.replace(150000, 14, "abbbbbbbbbbbbc");
    EXPECT_TRUE(cp.Matches(planted)) << pattern;
    EXPECT_EQ(cp.Matches(planted.substr(0, 150013)), cp.MatchesBySimulationForTest(planted.substr(0, 150013)));
  }
}

// A long input against programs near the state limit: correctness only
// (speed is the benchmark's business).
TEST(NfaregexLongInput, ThirtyTwoKiBNearTheStateLimit) {
  std::mt19937 rng(5);
  std::string input(32 * 1024, 'a');
  for (char& c : input) c = "abcdefgh "[rng() % 9];
  const std::string word = "qwertyuiopasdfghjklzxcvbnmqwertyuiopasdfghjklzxcvbnmqwertyuiopasdfghjklzxcvbnmqwertyuiopasdfghjklzxcv";
  ASSERT_EQ(word.size(), 101u);
  const std::string many = "(" + word + "){20}";  // 2042 states
  const CompiledPattern literal = Compile(many);
  ASSERT_TRUE(literal.ok()) << literal.error();
  EXPECT_FALSE(literal.Matches(input));
  std::string planted = input;
  std::string rep;
  for (int i = 0; i < 20; ++i) rep += word;
  planted.replace(planted.size() - rep.size() - 7, rep.size(), rep);
  EXPECT_TRUE(literal.Matches(planted));

  // Many states live at once: every 'a' starts a thread that fans out over
  // 21 positions, and the units are spelt out (a repeated quantified group
  // would be refused as unsafe).
  std::string units;
  for (int i = 0; i < 48; ++i) units += "a.{0,20}";
  const CompiledPattern wide = Compile(units + "x");
  ASSERT_TRUE(wide.ok()) << wide.error();
  EXPECT_GT(wide.program().states.size(), 2000u);
  EXPECT_FALSE(wide.Matches(input));
  std::string tail;
  for (int i = 0; i < 48; ++i) tail += "abcdefgh ";
  std::string with_x = input.substr(0, input.size() - tail.size() - 1) + tail + "x";
  ASSERT_EQ(with_x.size(), input.size());
  EXPECT_TRUE(wide.Matches(with_x));

  // The same with a lookahead, which runs the backward simulation.
  std::string fewer;
  for (int i = 0; i < 46; ++i) fewer += "a.{0,20}";
  const CompiledPattern look = Compile("(?=[a-h]{3})" + fewer + "x");
  ASSERT_TRUE(look.ok()) << look.error();
  EXPECT_GT(look.program().states.size(), 1900u);
  EXPECT_FALSE(look.Matches(input));
  EXPECT_TRUE(look.Matches(with_x));
}

}  // namespace
}  // namespace orv::nfaregex
