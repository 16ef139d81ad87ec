// The sessions routes over a large audit log: 1,000,000 rows in 3,500
// sessions of four clients over a week, each session opened by a lifecycle
// row. The list and the detail run through the real router on one store;
// the grouped and filtered queries in their plain SQL form run beside them
// for comparison. The store is built once per process (a few seconds).
#include <stdlib.h>

#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "db/db.h"
#include "server/http.h"
#include "server/router.h"
#include "server/routes/audit.h"

namespace {

using namespace orv;

// Rows go round-robin over 3,500 sessions: 1,000,000 = 3,500 × 285 + 2,500, so sessions 0 to 2,499
// get 286 rows and the rest 285.
constexpr int64_t kRows = 1'000'000;
constexpr int kSessions = 3'500;
constexpr int64_t kWeekSeconds = 7 * 24 * 3600;

// A non-empty error means the build failed, and every benchmark then skips with that message.
struct Fixture {
  std::string dir;
  std::unique_ptr<server::Router> router;
  std::string sampleKey;  // the session key the detail asks for
  std::string sampleClient, sampleAgent;
  std::string error;
  ~Fixture() {
    // The router holds the store, so it is released before the store's folder is removed.
    router.reset();
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }
};

// 36 random hex characters with dashes at 8, 13, 18 and 23, the 8-4-4-4-12 layout.
std::string uuid(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 36; ++i) s.push_back(i == 8 || i == 13 || i == 18 || i == 23 ? '-' : hex[rng() % 16]);
  return s;
}

// Always returns a Fixture, even on failure, with error set instead of a null pointer.
Fixture* build() {
  auto* f = new Fixture;
  std::string tmpl = "/tmp/orv-sessions-bench-XXXXXX";
  // mkdtemp fills in the Xs in place, so the buffer must be writable.
  if (!::mkdtemp(tmpl.data())) {
    f->error = "mkdtemp failed";
    return f;
  }
  f->dir = tmpl;
  auto store = db::Open(f->dir + "/rules.db");
  if (!store) {
    f->error = store.error().message();
    return f;
  }
  const char* clients[] = {"claude-code", "codex", "cursor", "gemini"};
  const char* tools[] = {"Bash", "Read", "Write", "Edit", "Grep", "Glob", "WebFetch", "Task", "LS", "MultiEdit", "NotebookEdit", "TodoWrite"};
  // Six of the ten entries are "allow", so about 60% of tool rows allow.
  const char* decisions[] = {"allow", "allow", "allow", "allow", "allow", "allow", "block", "ask", "log", "force"};
  // Fixed seed, so the ids, tools and timings are the same on every run.
  std::mt19937_64 rng(42);
  std::vector<std::string> sids;
  for (int i = 0; i < kSessions; ++i) sids.push_back(uuid(rng));
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  // All million inserts go in one transaction.
  auto st = (*store)->SQLDB()->WithTx([&](db::Tx& tx) -> base::Status {
    for (int64_t i = 0; i < kRows; ++i) {
      // Row i belongs to session i % 3500, so each session's rows are spread across the whole
      // insert order.
      const int s = static_cast<int>(i % kSessions);
      const int64_t n = i / kSessions;  // the row's place in its session
      // Only the first row of each session is its lifecycle row.
      const bool lifecycle = n == 0;
      // Session s starts s/3500 of the way through the week and its rows are 2 s apart; for s = 1,
      // n = 3: now - 604800 + 172 + 6.
      const int64_t ts = now - kWeekSeconds + (s * kWeekSeconds) / kSessions + n * 2;
      const std::string tool = lifecycle ? "__session" : tools[rng() % 12];
      const std::string input = lifecycle ? R"({"event":"start","cwd":"/home/dev/project"})"
                                          : R"({"command":"git status --short && ls -la src/server/routes && cat README.md | head -n )" +
                                                std::to_string(rng() % 1000) + R"("})";
      std::optional<std::string> rule;
      // About a third of tool rows get one of 50 rule ids; the rest, and all lifecycle rows, store
      // NULL.
      if (!lifecycle && rng() % 3 == 0) rule = "rule-" + std::to_string(rng() % 50);
      // The client follows the session index (s % 4), so each session has one client; durations
      // are below 5 ms in nanoseconds.
      auto r = tx.Exec(
          "INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp, duration_ns, client, "
          "session_id, rules_evaluated, source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 40, 'daemon')",
          {"row-" + std::to_string(i), tool, input, rule, lifecycle ? "allow" : decisions[rng() % 10], ts,
           static_cast<int64_t>(rng() % 5'000'000), clients[s % 4], sids[static_cast<size_t>(s)]});
      // The first failed insert ends the loop and its error becomes st.
      if (!r) return base::Fail(r.error());
    }
    return base::Ok();
  });
  if (!st) {
    f->error = st.error().message();
    return f;
  }
  (void)(*store)->SQLDB()->Exec("ANALYZE");
  // An arbitrary fixed session; its key is the client, a colon and the agent id the router derives
  // from the session id.
  const int sample = 1234;
  f->sampleClient = clients[sample % 4];
  f->sampleAgent = server::statsAgentIDFromSessionID(sids[sample]);
  f->sampleKey = f->sampleClient + ":" + f->sampleAgent;
  ::setenv("ORV_DASHBOARD_TOKEN", "disable", 1);
  f->router = std::make_unique<server::Router>("", "bench", nullptr);
  // The router takes the store; plain queries later reach it through storeConn().
  f->router->setDB(std::move(*store));
  return f;
}

// Built on first use; the store's folder goes when the process ends.
Fixture& fixture() {
  // Built once on first call from any benchmark and destroyed at exit, which runs ~Fixture and
  // removes the folder.
  static std::unique_ptr<Fixture> f(build());
  return *f;
}

// Sends a GET from a loopback address straight into the router, with no socket; returns the status
// and optionally copies the body.
int serve(server::Router& router, const std::string& target, std::string* body = nullptr) {
  server::Request r;
  r.method = "GET";
  r.SetTarget(target);
  r.headers.Add("Host", "127.0.0.1:5599");
  r.remoteAddr = "127.0.0.1:40000";
  auto w = std::make_shared<server::Response>();
  router.ServeHTTP(*w, r);
  if (body) *body = w->body();
  return w->status();
}

void run(benchmark::State& state, const std::string& target) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    std::string body;
    // Any non-200 answer stops the benchmark and shows up to 200 characters of the body.
    if (serve(*f.router, target, &body) != 200) return state.SkipWithError(("bad answer: " + body.substr(0, 200)).c_str());
    benchmark::DoNotOptimize(body);
  }
}

void BM_SessionsList(benchmark::State& state) { run(state, "/api/json/sessions/list"); }
// Fixed, small iteration counts, since each call reads the whole million-row log.
BENCHMARK(BM_SessionsList)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SessionsDetail(benchmark::State& state) {
  // Evaluating sampleKey calls fixture() first, so the store is built before timing starts.
  run(state, "/api/json/sessions/detail?session_key=" + fixture().sampleKey);
}
BENCHMARK(BM_SessionsDetail)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GraphSessionAudit(benchmark::State& state) {
  run(state, "/api/json/graph/session-audit?session_key=" + fixture().sampleKey);
}
BENCHMARK(BM_GraphSessionAudit)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GraphBackfill(benchmark::State& state) { run(state, "/api/json/graph/backfill?limit=2000"); }
BENCHMARK(BM_GraphBackfill)->Unit(benchmark::kMillisecond)->Iterations(5);

// For comparison: one query each in the plain form (grouping in SQL, the
// key filter over every row).
void plain(benchmark::State& state, const std::string& sql, std::initializer_list<db::Arg> args) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    // The same store the router serves; the whole result is gathered, and only its row count is
    // kept.
    auto r = f.router->storeConn()->Query(sql, args);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->rows.size());
  }
}

// The floor of the list: one pass over the columns it reads, nothing kept.
void BM_PlainScan(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    int64_t n = 0;
    // The callback runs once per row and only counts, so this measures reading without building
    // results.
    auto st = f.router->storeConn()->QueryEach(
        "SELECT client, session_id, tool, rule_id, decision, timestamp FROM audit_log "
        "WHERE client IS NOT NULL AND client != ''",
        {}, [&](const db::Row&) -> base::Status {
          ++n;
          return base::Ok();
        });
    if (!st) return state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PlainScan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainListGrouping(benchmark::State& state) {
  // One row per client and session; SUM over a comparison counts matching rows, and lifecycle rows
  // are left out of the counts but still bound the timestamps.
  plain(state,
        "SELECT client, session_id, MIN(timestamp), MAX(timestamp), SUM(tool != '__session'), "
        "SUM(tool != '__session' AND decision = 'allow'), SUM(tool != '__session' AND decision = 'block'), "
        "SUM(tool != '__session' AND decision = 'ask'), SUM(tool != '__session' AND decision = 'force') "
        "FROM audit_log WHERE client IS NOT NULL AND client != '' GROUP BY client, session_id "
        "ORDER BY MAX(timestamp) DESC",
        {});
}
BENCHMARK(BM_PlainListGrouping)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PlainListTopTools(benchmark::State& state) {
  // Counts per session and tool, with lifecycle rows excluded.
  plain(state,
        "SELECT client, session_id, tool, COUNT(*) FROM audit_log WHERE tool != '__session' "
        "AND client IN ('claude-code', 'codex', 'cursor', 'gemini') GROUP BY client, session_id, tool",
        {});
}
BENCHMARK(BM_PlainListTopTools)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PlainDetailSummary(benchmark::State& state) {
  Fixture& f = fixture();
  // Arguments bind in order: client, then dashes replaced by nothing, then the first 8 characters
  // compared with the sample agent id, an expression evaluated on every row of that client.
  plain(state,
        "SELECT MIN(a.session_id), MIN(a.timestamp), MAX(a.timestamp), SUM(a.tool != '__session') "
        "FROM audit_log a WHERE a.client = ? AND substr(replace(a.session_id, ?, ?), 1, ?) = ?",
        {f.sampleClient, "-", "", 8, f.sampleAgent});
}
BENCHMARK(BM_PlainDetailSummary)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
