// The activity routes over a generated 1,000,000-row log (three weeks,
// seven clients, forty rules): the median of each route the activity and
// overview pages call, in process on a Router holding the store.
#include <benchmark/benchmark.h>

#include "audit_log_fixture.h"

namespace {

using namespace orv;
using namespace orv::benchaudit;

constexpr int64_t kRows = 1'000'000;
// Each route is timed over this many calls; Time sorts them, so median_ms is the fifth of nine and
// max_ms the slowest.
constexpr int kCalls = 9;

struct Fixture {
  Scratch scratch;
  std::unique_ptr<server::Router> router;
  int64_t maxRow = 0;
};

// The function-local static builds the fixture once per process, so every route shares one
// million-row fill.
Fixture& fixture() {
  static const std::unique_ptr<Fixture> f = [] {
    auto fx = std::make_unique<Fixture>();
    const std::string rules = fx->scratch.dataHome() + "/rules";
    std::string text;
    // The rule ids rule-0 to rule-39 match the RuleID values FillAuditLog writes (rule-(r %
    // kRules)), so audit rows point at rules that exist.
    for (int i = 0; i < kRules; ++i) {
      text += "rule rule-" + std::to_string(i) + " {\n  DENY execution\n  IF command CONTAINS \"x" + std::to_string(i) +
              "\"\n  MESSAGE \"m\"\n}\n";
    }
    (void)base::MkdirAll(rules);
    (void)base::WriteFile(rules + "/bench.rules", text);
    auto store = db::Open(fx->scratch.dataHome() + "/rules.db");
    // A store that fails to open leaves router null, and route then skips each benchmark with "no
    // store".
    if (!store) return fx;
    FillAuditLog(**store, kRows);
    if (auto r = (*store)->SQLDB()->Query("SELECT MAX(rowid) FROM audit_log")) {
      fx->maxRow = std::get<int64_t>(r->rows[0][0]);
    }
    fx->router = std::make_unique<server::Router>("", "bench", nullptr);
    fx->router->store().SetRulesDir(rules);
    fx->router->setDB(std::move(*store));
    return fx;
  }();
  return *f;
}

void route(benchmark::State& state, const std::string& target) {
  Fixture& f = fixture();
  if (!f.router) return state.SkipWithError("no store");
  std::string t = target;
  // "{after}" (7 characters) becomes maxRow - 10, so the tail route reads only the last rows; with
  // maxRow 1,000,000 the query is after=999990.
  if (const size_t p = t.find("{after}"); p != std::string::npos) t.replace(p, 7, std::to_string(f.maxRow - 10));
  Answer a;
  for (auto _ : state) {
    // With Iterations(1), the loop body runs once, making kCalls timed calls; a keeps the last
    // call's answer.
    const Timing tm = Time(kCalls, [&] { a = Call(*f.router, "GET", t); });
    state.counters["median_ms"] = tm.median_ms;
    state.counters["max_ms"] = tm.max_ms;
  }
  // The status is checked only after timing, on the last answer, so a failing route still reports
  // its timings before being marked as an error.
  if (a.status != 200) state.SkipWithError(("status " + std::to_string(a.status)).c_str());
  state.SetLabel(std::to_string(a.body.size()) + " bytes");
}

BENCHMARK_CAPTURE(route, tail, std::string("/api/state/activity-tail?after={after}&limit=50"))
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(route, tail_first, std::string("/api/state/activity-tail?after=0&limit=200"))
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(route, blocked, std::string("/api/json/blocked"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(route, feed_envelope, std::string("/api/state/activity?envelope=1&limit=50"))
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(route, counters_windows, std::string("/api/state/counters-windows"))
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(route, top_rules_7d, std::string("/api/json/audit/top-rules?window=7d"))
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(route, top_blocks_7d, std::string("/api/json/audit/top-blocks?window=7d"))
    ->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
