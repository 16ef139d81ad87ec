// The dashboard's three health reports over a big installation: a store of
// 1,000,000 audit rows and 500 rules (in five rule files and in the store).
// The rows are spread evenly over the last 7 days, so a day's window holds
// about 143,000 of them; a quarter name a rule, most name a client. Today's
// counters and the observability report run through the router as a
// request does; the tokenomics report is built directly, since the route
// would answer from its 10 s cache.
//
// The store is built once per run in a scratch data home (about 10 s).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "db/db.h"
#include "rules/rules.h"
#include "server/http.h"
#include "server/router.h"
#include "server/routes/tokenomics.h"

namespace {

using namespace orv;

constexpr int64_t kAuditRows = 1'000'000;
constexpr int kRules = 500;
constexpr int kRuleFiles = 5;
constexpr int64_t kSpreadSec = 7 * 86'400;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "health_reports_bench: %s\n", what.c_str());
  std::exit(1);
}

// A rule of a realistic mix of operators; the first 16 are the token-saving
// techniques' rules, so the probes meet a full index, not an empty one.
std::string benchRule(int i) {
  static const char* const techniques[] = {
      "force-kvd-bare-git-status-diff-log", "prefer-kvd-token-reducer", "prefer-loftwell-compress",
      "prefer-plexor-over-recursive-search", "force-grep-tool-to-plexor", "enforce-korrin-over-grep-tool",
      "enforce-korrin-for-ts-files", "no-find-command", "session-economics-quiet-reporter",
      "enforce-docs-over-browser", "enforce-docs-over-fetch", "prefer-lsp-before-rules-edit",
      "decision-ladder-new-source-file", "ask-js-package-add", "agent-md-token-budget",
      "feedback_vrel_removed_do_not_reintroduce"};
  const std::string n = std::to_string(i);
  const std::string id = i < 16 ? techniques[i] : "bench-rule-" + n;
  std::string cond;
  switch (i % 6) {
    case 0: cond = "IF command CONTAINS \"danger-" + n + " --now\""; break;
    case 1: cond = "IF command REGEX \"tool" + n + "\\\\s+--(force|yes)\""; break;
    case 2: cond = "IF command STARTS_WITH \"deploy" + n + " \""; break;
    case 3: cond = "IF path GLOB \"**/secret" + n + "/*.key\""; break;
    case 4: cond = "IF command WORD \"nuke" + n + "\""; break;
    default: cond = "IF path ENDS_WITH \".vault" + n + "\" OR path CONTAINS \"/private" + n + "/\""; break;
  }
  return "rule " + id + " {\n  priority " + std::to_string(10 + (i * 37) % 80) + "\n  " +
         (i % 5 == 0 ? "LOG" : "DENY") + " any\n  " + cond + "\n  MESSAGE \"rule " + n + "\"\n}\n";
}

struct Installation {
  std::string home;
  std::unique_ptr<server::Router> router;
  ~Installation() {
    router.reset();
    if (!home.empty()) (void)base::RemoveAll(home);
  }
};

std::unique_ptr<Installation> build() {
  auto inst = std::make_unique<Installation>();
  Installation& in = *inst;
  std::string tmpl = "/tmp/orv-health-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  in.home = tmpl;
  ::setenv("BRINDLECOT_TEST_DIR", in.home.c_str(), 1);
  ::setenv("HOME", in.home.c_str(), 1);
  ::setenv("ORV_DAEMON_SOCKET", (in.home + "/no-daemon.sock").c_str(), 1);
  const std::string rulesDir = in.home + "/rules";
  if (!base::MkdirAll(rulesDir) || !base::MkdirAll(in.home + "/.brindlecot")) die("mkdir");

  auto store = db::Open(in.home + "/.brindlecot/rules.db");
  if (!store) die(store.error().message());
  for (int f = 0; f < kRuleFiles; ++f) {
    std::string text;
    for (int i = f; i < kRules; i += kRuleFiles) text += benchRule(i);
    if (!base::WriteFile(rulesDir + "/pack" + std::to_string(f) + ".rules", text)) die("write rules");
    auto parsed = rules::ParseRulesText(text, "pack.rules");
    if (!parsed) die(parsed.error().Error());
    for (const auto& r : *parsed) {
      auto row = rules::ParsedRuleToDBRule(r);
      if (!row || !(*store)->UpsertRule(*row)) die("store rule");
    }
  }
  const int64_t now = base::UnixSeconds(base::Now());
  auto st = (*store)->SQLDB()->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp, client, source) "
      "SELECT 'bench-' || i, CASE i % 3 WHEN 0 THEN 'Bash' WHEN 1 THEN 'Read' ELSE 'Edit' END, "
      "'{\"command\":\"ls -la\"}', "
      "CASE WHEN i % 4 = 0 THEN 'bench-rule-' || (16 + i % 484) WHEN i % 97 = 0 THEN 'no-find-command' END, "
      "CASE i % 10 WHEN 0 THEN 'block' WHEN 1 THEN 'ask' WHEN 2 THEN 'log' ELSE 'allow' END, "
      "? - (i * ?) / ?, "
      "CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN 'codex' WHEN 2 THEN 'antigravity' ELSE 'claude-code' END, "
      "'daemon' FROM n",
      {kAuditRows, now, kSpreadSec, kAuditRows});
  if (!st) die(st.error().message());
  in.router = std::make_unique<server::Router>("", "bench", nullptr);
  in.router->setDB(std::move(*store));
  in.router->store().SetRulesDir(rulesDir);
  return inst;
}

Installation& installation() {
  static const std::unique_ptr<Installation> inst = build();
  return *inst;
}

void serve(benchmark::State& state, const std::string& path) {
  server::Router& router = *installation().router;
  for (auto _ : state) {
    server::Request req;
    req.method = "GET";
    req.SetTarget(path);
    req.remoteAddr = "127.0.0.1:40000";
    auto w = std::make_shared<server::Response>();
    router.ServeHTTP(*w, req);
    if (w->status() != 200) {
      state.SkipWithError(("status " + std::to_string(w->status())).c_str());
      break;
    }
    benchmark::DoNotOptimize(w->body().size());
  }
}

void BM_CountersToday(benchmark::State& state) { serve(state, "/api/json/counters"); }
BENCHMARK(BM_CountersToday)->Unit(benchmark::kMillisecond);

void BM_Observability(benchmark::State& state) { serve(state, "/api/json/observability"); }
BENCHMARK(BM_Observability)->Unit(benchmark::kMillisecond);

void BM_TokenomicsBuild(benchmark::State& state) {
  server::Router& router = *installation().router;
  for (auto _ : state) {
    auto report = server::tokenomicsBuild(router, nullptr);
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_TokenomicsBuild)->Unit(benchmark::kMillisecond);

}  // namespace
