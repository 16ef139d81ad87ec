// Our rule-pattern engine against RE2 on the same patterns and inputs, at
// several input lengths. After the runs it prints, per case, our time as a
// ratio to RE2's and our nanoseconds per byte, whose growth across lengths
// shows whether matching stays linear.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nfaregex/nfaregex.h"

namespace {

// One benchmark pair: the name becomes part of the registered names "ours/<name>/<length>" and
// "re2/<name>/<length>", which PrintRatios rebuilds to find both times.
struct Case {
  const char* name;
  std::string ours;
  std::string re2;  // the same meaning in RE2 syntax
  bool plant;       // put one match at the very end of the input
};

// Repeats the unit n times, so Units(2) is "a.{0,20}a.{0,20}"; each bounded repeat can span up to
// 20 characters, so the pattern grows with n.
std::string Units(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "a.{0,20}";
  return s;
}

// A function-local static, built on first call, so main's registration and PrintRatios walk the
// same vector in the same order.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"literal", "curl", "curl", false},
      {"command", "rm\\s+-rf\\s+/", "rm\\s+-rf\\s+/", false},
      {"alternation", "(curl|wget|nc)\\s+\\S*(evil|bad)", "(curl|wget|nc)\\s+\\S*(evil|bad)", false},
      {"class_run", "[A-Za-z0-9+/]{20}={1,2}", "[A-Za-z0-9+/]{20}={1,2}", false},
      {"anchored", "^git\\s+push", "^git\\s+push", false},
      {"word_boundary", "\\bsudo\\b", "\\bsudo\\b", false},
      {"dot_star", "password.*=.*secret", "password.*=.*secret", false},
      {"match_at_end", "chmod\\s+777", "chmod\\s+777", true},
      {"near_state_limit", Units(48) + "x", Units(48) + "x", false},
      {"lookahead", "(?=.*token)", "token", false},
      {"neg_lookahead", "sudo(?!\\s+-n)\\s", "sudo\\s(?:[^-\\n]|$)|sudo\\s\\s+(?:[^-\\s]|-[^n]|-$)", false},
  };
  return cases;
}

// 1 KiB, 8 KiB, 64 KiB and 512 KiB, each eight times the last; these are both the benchmark
// arguments and the name suffixes PrintRatios searches for.
const std::vector<int64_t> kLengths = {1 << 10, 1 << 13, 1 << 16, 1 << 19};

std::string Input(size_t n, bool plant) {
  static const char* kWords[] = {"ls", "-la", "cd", "src", "git", "status", "echo", "\"hello\"", "make",
                                 "build", "npm", "test", "cat", "file.txt", "grep", "-n", "foo",
                                 "a", "b", "{\"path\":", "\"/tmp/x\"}", "&&", "|", "42", "data"};
  // Fixed seed, so for a given length every case and both engines see identical text.
  std::mt19937 rng(1);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    // The sizeof ratio is the word count (25), so every word is equally likely.
    s += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    // About one separator in twelve is a newline, so the text has many short lines.
    s += rng() % 12 == 0 ? '\n' : ' ';
  }
  // The last word can overshoot n; trimming makes the input exactly n bytes, matching the
  // bytes-processed figure.
  s.resize(n);
  // The replacement is exactly 10 bytes, so it needs n >= 10; the smallest length is 1024.
  if (plant) s.replace(n - 10, 10, " chmod 777");
  return s;
}

void BM_Ours(benchmark::State& state, const Case& c) {
  // Input and compilation happen before the timed loop, so only matching is measured.
  const std::string in = Input(static_cast<size_t>(state.range(0)), c.plant);
  const auto cp = orv::nfaregex::Compile(c.ours);
  if (!cp.ok()) {
    state.SkipWithError(cp.error().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(cp.Matches(in));
  // Lets the library report throughput as iterations times input length.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RE2(benchmark::State& state, const Case& c) {
  const std::string in = Input(static_cast<size_t>(state.range(0)), c.plant);
  RE2::Options opts;
  // Latin-1 makes RE2 treat each byte as one character instead of decoding UTF-8.
  opts.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 re(c.re2, opts);
  if (!re.ok()) {
    state.SkipWithError(re.error().c_str());
    return;
  }
  // PartialMatch searches anywhere in the input, not only from its start.
  for (auto _ : state) benchmark::DoNotOptimize(RE2::PartialMatch(in, re));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Collects per-run times so the ratios can be printed after the console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only plain iteration runs that succeeded are kept, keyed by full name such as
  // "ours/literal/1024"; aggregate rows like means are skipped, and a repeated name overwrites the
  // earlier time.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\n%-18s", "case (ours/RE2)");
    for (int64_t n : kLengths) std::printf(" %10lldB", static_cast<long long>(n));
    std::printf("   ns/byte ours: first .. last\n");
    for (const Case& c : Cases()) {
      std::printf("%-18s", c.name);
      double first = 0, last = 0;
      for (int64_t n : kLengths) {
        const std::string suffix = "/" + std::to_string(n);
        const auto ours = times_.find(std::string("ours/") + c.name + suffix);
        const auto re2 = times_.find(std::string("re2/") + c.name + suffix);
        // A side that was skipped or filtered out prints a dash and leaves the ns/byte range
        // untouched.
        if (ours == times_.end() || re2 == times_.end()) {
          std::printf(" %11s", "-");
          continue;
        }
        // Above 1 means our engine took longer than RE2 on that length.
        std::printf(" %10.2fx", ours->second / re2->second);
        // Per-iteration time divided by input length.
        const double per_byte = ours->second / static_cast<double>(n);  // ns: time unit is ns
        // Zero marks "not yet set", so first holds the smallest length with both results; a case
        // with none prints 0 for both.
        if (first == 0) first = per_byte;
        last = per_byte;
      }
      std::printf("   %.3f .. %.3f\n", first, last);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : Cases()) {
    // ArgsProduct gives one run per length, named with a "/<length>" suffix.
    benchmark::RegisterBenchmark((std::string("ours/") + c.name).c_str(), BM_Ours, c)->ArgsProduct({kLengths});
    benchmark::RegisterBenchmark((std::string("re2/") + c.name).c_str(), BM_RE2, c)->ArgsProduct({kLengths});
  }
  // Runs after registration so command-line filters apply to the registered names.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // After all runs, so the ratio table follows the console output.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
