// The index's shortcuts (prefilters, required literals, compiled patterns)
// against a plain evaluation of every rule in priority order: both must give
// the same winner and the same fail-secure count.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/rawjson.h"
#include "goengine/fail_secure.h"
#include "goengine/fields.h"
#include "goengine/internal/required_literal.h"
#include "goengine/operators.h"
#include "goengine/rule_index.h"
#include "nfaregex/nfaregex.h"

namespace orv::goengine {
namespace {

// Each expected literal must appear in any text the pattern matches. Among the required runs the
// longest wins: in "rm\s+-rf" that is "-rf" over "rm". In "ab*c", "a" and "c" tie and the first is
// kept. A lookahead's text ("yz") is never used, and a top-level alternation gives "".
TEST(RequiredLiteral, FromTheProgram) {
  struct Case {
    const char* pattern;
    const char* want;
  } cases[] = {
      {"rm\\s+-rf", "-rf"},
      {"git\\s+push\\s+--force", "--force"},
      {"(^|\\s)exfil12", "exfil12"},
      {"^\\s*wipe9\\b", "wipe9"},
      {"tool3\\s+--(force|yes)", "tool3"},
      {"(curl|wget)", ""},
      {"a?b", "b"},
      {"ab*c", "a"},
      {"x(?=yz)w", "x"},
      {"", ""},
      {"(?i)rm", ""},  // refused: no literal, the pattern must run (fail-secure)
      {"[a-z]+", ""},
  };
  // An empty result means no literal can be required, so the pattern has to run on every call.
  for (const auto& c : cases) EXPECT_EQ(detail::RequiredLiteral(c.pattern), c.want) << c.pattern;
}

// The result is the longest run of plain bytes between wildcards or bracket classes, with "/"
// counting as plain. "file?.txt" yields two 4-byte runs, and the first is kept.
TEST(RequiredLiteral, GlobRuns) {
  struct Case {
    const char* pattern;
    const char* want;
  } cases[] = {
      {"**/secret9/*.key", "secret9/"},
      {"**/x", "x"},
      {"*.env", ".env"},
      {"src/*", "src/"},
      {"file?.txt", "file"},  // the first of equal runs
      {"ab[cd]efghij", "ab"},
      {"**", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::GlobRequiredLiteral(c.pattern), c.want) << c.pattern;
}

// The length is uniform over 0..max_len, and each byte is drawn uniformly from the alphabet.
std::string RandomText(std::mt19937& rng, const std::string& alphabet, size_t max_len) {
  std::string s(rng() % (max_len + 1), ' ');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

// Whatever the pattern matches contains the literal.
TEST(RequiredLiteral, NeverRulesOutAMatch) {
  // A fixed seed makes every random pattern and text reproducible when an assertion fails.
  std::mt19937 rng(7);
  const std::string atoms[] = {"a", "b", "ab", "c", "\\s", "[ab]", ".", "(a|bc)", "x?", "b+", "a*",
                               "^", "$", "\\b", "(?=a)", "(?!b)", "(ab)?", "\\d"};
  const std::string glob_atoms[] = {"a", "b", "/", "*", "**", "**/", "?", "[ab]", "[!a]", "ab"};
  // 3000 rounds, each building a regex and a glob of 1 to 6 atoms in step.
  for (int i = 0; i < 3000; ++i) {
    std::string pattern;
    std::string glob;
    for (int k = rng() % 6 + 1; k > 0; --k) {
      pattern += atoms[rng() % std::size(atoms)];
      glob += glob_atoms[rng() % std::size(glob_atoms)];
    }
    const std::string lit = detail::RequiredLiteral(pattern);
    const std::string glit = detail::GlobRequiredLiteral(glob);
    // Compiled once per pattern. Fail-secure patterns are skipped below because they match
    // everything.
    const nfaregex::CompiledPattern cp = nfaregex::Compile(pattern);
    for (int j = 0; j < 20; ++j) {
      // The alphabet covers the atoms' letters plus space, "/", a digit, "x" and newline, so
      // anchors, \s, \d and glob separators all get exercised.
      const std::string text = RandomText(rng, "ab c/1x\n", 10);
      // An empty literal passes trivially, since find("") returns 0 on any string.
      if (!cp.IsFailSecure() && cp.Matches(text)) {
        ASSERT_NE(text.find(lit), std::string::npos) << pattern << " on " << text << " needs " << lit;
      }
      if (globMatch(glob, text)) {
        ASSERT_NE(text.find(glit), std::string::npos) << glob << " on " << text << " needs " << glit;
      }
    }
  }
}

// The literal by its definition: a byte state is necessary when banning it
// leaves no accept state reachable; the longest forced run from one wins.
std::string LiteralByBanning(const nfaregex::CompiledRegex& prog) {
  using nfaregex::Opcode;
  const auto& st = prog.states;
  // Any of these cases yields no literal, including programs with more states than
  // kMaxLiteralAnalysisStates.
  if (!prog.valid || prog.unsafePat || st.empty() || st.size() > detail::kMaxLiteralAnalysisStates) return "";
  // Depth-first search from startState with one state banned, returning true on reaching opMatch.
  // A split follows both exits; a lookahead follows only out2; every other state follows out1.
  auto reachable = [&](int banned, std::vector<uint8_t>& seen) {
    seen.assign(st.size(), 0);
    std::vector<uint16_t> stack{prog.startState};
    while (!stack.empty()) {
      const uint16_t k = stack.back();
      stack.pop_back();
      // A banned value of -1 never equals a state index, so reachable(-1, ...) bans nothing and
      // fills seen with every reachable state.
      if (k >= st.size() || seen[k] || k == banned) continue;
      seen[k] = 1;
      const auto& s = st[k];
      if (s.op == Opcode::opMatch) return true;
      if (s.op == Opcode::opSplit) {
        stack.push_back(s.out1);
        stack.push_back(s.out2);
      } else if (s.op == Opcode::opLookahead || s.op == Opcode::opNegLookahead) {
        stack.push_back(s.out2);
      } else {
        stack.push_back(s.out1);
      }
    }
    return false;
  };
  std::vector<uint8_t> seen, scratch;
  // If no accept state is reachable at all, no literal can be required.
  if (!reachable(-1, seen)) return "";
  std::string best;
  for (size_t k = 0; k < st.size(); ++k) {
    // Only reachable opChar states whose banning cuts off every path to an accept state count as
    // necessary.
    if (!seen[k] || st[k].op != Opcode::opChar || reachable(static_cast<int>(k), scratch)) continue;
    std::string run(1, static_cast<char>(st[k].c));
    // Extends the run forward along out1 over further chars, stepping through jumps and the
    // zero-width anchors. Any other op ends the run, and the steps bound stops a cycle of jumps.
    for (size_t cur = st[k].out1, steps = 0; cur < st.size() && steps < st.size(); ++steps) {
      const auto& s = st[cur];
      if (s.op == Opcode::opChar) {
        run.push_back(static_cast<char>(s.c));
      } else if (s.op != Opcode::opJump && s.op != Opcode::opBegin && s.op != Opcode::opEnd &&
                 s.op != Opcode::opWordBoundary) {
        break;
      }
      cur = s.out1;
    }
    // The strict ">" keeps the first longest run in state order when runs tie.
    if (run.size() > best.size()) best = std::move(run);
  }
  return best;
}

// The dominator pass finds exactly the states the definition does.
TEST(RequiredLiteral, AgreesWithTheDefinition) {
  // Its atoms add nested and empty alternatives and nested stars, which make paths that skip or
  // revisit char states.
  std::mt19937 rng(11);
  const std::string atoms[] = {"a", "bc", "(a|b)", "(ab|ac)", "x?", "b+", "a*", "^", "$", "\\b",
                               "(?=a)", "(?!b)", "(ab)?", "[ab]", "(a|b(c|d)e)f", "(|a)", "((a)*)*"};
  for (int i = 0; i < 4000; ++i) {
    std::string pattern;
    for (int k = rng() % 8 + 1; k > 0; --k) pattern += atoms[rng() % std::size(atoms)];
    const nfaregex::CompiledPattern cp = nfaregex::Compile(pattern);
    // Fail-secure programs are skipped, since the analysis returns "" for them and they match
    // everything.
    if (cp.IsFailSecure()) continue;
    // The program overload of RequiredLiteral must give exactly the run LiteralByBanning derives
    // from the definition.
    ASSERT_EQ(detail::RequiredLiteral(cp.program()), LiteralByBanning(cp.program())) << pattern;
  }
}

// An invalid token or a non-string token must give "" from jsonString, matching an empty optional
// from DecodeString.
TEST(JsonString, AgreesWithTheFullDecoder) {
  const std::string tokens[] = {
      R"("plain")", R"("")", R"("a\nb\tc\"d\\e\/f")", R"("\u00e9")", R"("caf)" "\xc3\xa9" R"(")",
      R"("bad )" "\xff" R"(")", R"("\ud83d\ude00")", R"("\b\f\r")", "\"x\\\"", "\"unterminated",
      "5", "null", R"("tab	inside")",
  };
  for (const std::string& t : tokens) {
    auto full = base::json::DecodeString(t);
    EXPECT_EQ(jsonString(t), full ? *full : std::string()) << t;
  }
  // Long values, read sixteen bytes a step: a byte that ends the plain run
  // (or one just inside it) at every place in and around a step.
  for (const std::string& odd : {std::string("\x7f"), std::string("\x80"), std::string("\x1f"),
                                 std::string("\\n"), std::string("\\\""), std::string("\xc3\xa9")}) {
    // Offsets 0 to 40 place the odd sequence before, inside, across and after each sixteen-byte
    // step of the 40-byte body.
    for (size_t at = 0; at <= 40; ++at) {
      std::string body(40, 'a');
      body.insert(at, odd);
      const std::string t = "\"" + body + "\"";
      auto full = base::json::DecodeString(t);
      EXPECT_EQ(jsonString(t), full ? *full : std::string()) << t;
    }
  }
}

struct Cond {
  uint8_t field, op;
  std::string value;
  bool negate;
};

// Priority is 250 - i, so rule 0 gets 250 and rule 11 gets 239. Vector order is then descending
// priority, which Plain relies on.
IndexRule MakeRule(int i, int decision, const std::vector<std::vector<Cond>>& groups) {
  IndexRule r;
  r.ID = "r" + std::to_string(i);
  r.Priority = static_cast<uint8_t>(250 - i);
  r.Decision = decision;
  r.Target = kTargetAny;
  for (const auto& g : groups) {
    IndexGroup ig;
    for (const Cond& c : g) {
      IndexCondition ic;
      ic.Field = c.field;
      ic.Operator = c.op;
      ic.Value = c.value;
      ic.Negate = c.negate;
      ig.Conditions.push_back(ic);
    }
    r.Groups.push_back(ig);
  }
  return r;
}

// Every rule, in order, every condition until one fails.
std::pair<std::string, uint64_t> Plain(const std::vector<IndexRule>& rules,
                                       const std::array<std::string_view, 4>& f, RegexCache& cache) {
  // Counts fail-secure answers only for conditions actually evaluated. The index must report the
  // same count, so it may never run a refused pattern the plain order would not reach.
  uint64_t fs = 0;
  // The first matching group of the first matching rule wins. Within a group, evaluation stops at
  // the first failed condition.
  for (const IndexRule& r : rules) {
    for (const IndexGroup& g : r.Groups) {
      bool all = true;
      for (const IndexCondition& c : g.Conditions) {
        const ConditionMatch m = MatchCondition(c.Operator, f[c.Field], c.Value, c.Negate, cache, r.Decision);
        fs += m.failSecure;
        if (!m.matched) {
          all = false;
          break;
        }
      }
      if (all) return {r.ID, fs};
    }
  }
  // "-" stands for no winner, the same marker the test uses for a null Rule.
  return {"-", fs};
}

TEST(IndexShortcuts, AgreeWithPlainEvaluation) {
  std::mt19937 rng(11);
  const uint8_t ops[] = {kOpContains, kOpGlob, kOpRegex, kOpStartsWith, kOpEndsWith, kOpEquals,
                         kOpWord, kOpLineContains, kOpLineRegex, kOpLengthGT};
  const std::string words[] = {"rm", "git", "push", "-rf", "ab", "a", "/etc", ".env", "x y"};
  const std::string patterns[] = {"rm\\s+-rf", "^git\\s", "(?i)rm", "push$", "a(?=b)", "\\bab\\b", "[0-9]+x"};
  const std::string globs[] = {"**/*.env", "*rm*", "/etc/*", "**/a?", "git*"};
  const int decisions[] = {kDecisionBlock, kDecisionAllow, kDecisionLog, kDecisionAsk};
  auto cond = [&]() {
    // The field is 0 or 1, so conditions read either the command or the path slot of f. About one
    // condition in four is negated.
    Cond c{static_cast<uint8_t>(rng() % 2), ops[rng() % std::size(ops)], "", rng() % 4 == 0};
    if (c.op == kOpRegex || c.op == kOpLineRegex) {
      c.value = patterns[rng() % std::size(patterns)];
    } else if (c.op == kOpGlob) {
      c.value = globs[rng() % std::size(globs)];
    } else if (c.op == kOpLengthGT) {
      // Values 0 to 11 straddle the command lengths in the table below.
      c.value = std::to_string(rng() % 12);
    } else {
      c.value = words[rng() % std::size(words)];
    }
    return c;
  };
  const std::string commands[] = {"rm -rf /", "git push", "ls", "cat /etc/hosts", "echo ab // rm",
                                  "grep a x.env", "git status\nrm  -rf x", "", "abab"};
  for (int round = 0; round < 300; ++round) {
    std::vector<IndexRule> rules;
    for (int i = 0; i < 12; ++i) {
      std::vector<std::vector<Cond>> groups(rng() % 3 + 1);
      for (auto& g : groups) {
        for (int k = rng() % 3 + 1; k > 0; --k) g.push_back(cond());
      }
      rules.push_back(MakeRule(i, decisions[rng() % std::size(decisions)], groups));
    }
    // The stub answers every pattern as fail-secure, so refused-pattern handling is checked for
    // every regex and not just "(?i)rm".
    auto own = NewRegexCache();
    auto stub = std::make_shared<stubRegexCache>();
    auto idx = RuleIndex::BuildIndex(rules, own);
    // The same rules with every pattern left to be compiled when reached.
    auto on_use = RuleIndex::BuildIndex(rules, own, /*compile_patterns=*/false);
    for (const std::string& cmd : commands) {
      for (const std::string& path : {std::string("conf/a.env"), std::string("/etc/ab"), std::string()}) {
        // The content slot stays empty and the tool is always "Bash".
        const std::array<std::string_view, 4> f = {cmd, path, "", "Bash"};
        for (RegexCache* cache : {static_cast<RegexCache*>(own.get()), static_cast<RegexCache*>(stub.get())}) {
          const auto [want_id, want_fs] = Plain(rules, f, *cache);
          for (const auto* index : {idx.get(), on_use.get()}) {
            // Every rule targets any, so the execution capability puts all twelve rules in scope.
            const IndexEvalResult got = index->Evaluate(kCapExecution, f, nullptr, *cache);
            ASSERT_EQ(got.Rule ? got.Rule->ID : "-", want_id)
                << "round " << round << " command " << cmd << " path " << path
                << (cache == stub.get() ? " (stub cache)" : "") << (index == on_use.get() ? " (on use)" : "");
            // The count must match as well as the winner, so shortcuts may skip only conditions
            // the plain order would never evaluate.
            ASSERT_EQ(got.FailSecureCount, want_fs) << "round " << round << " command " << cmd;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace orv::goengine
