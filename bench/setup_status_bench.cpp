// The setup checklist and the maintenance notices over a large store: a
// million audit rows spread over the last three days (a twentieth of them
// from the MCP server, two fifths naming one of fifty rules) and two hundred
// rules, in a temporary home with no daemon; inputs of about 250 bytes, as
// a shell command's. The routes run on every visit of the setup page and
// every few seconds for the protection strip.
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/time.h"
#include "db/conn.h"
#include "db/db.h"
#include "server/router.h"
#include "server/routes/setup.h"

namespace {

using namespace orv;

constexpr int64_t kAuditRows = 1'000'000;
constexpr int64_t kRules = 200;

// One home and one filled store for the whole program.
class Fixture {
 public:
  Fixture() {
    std::string tmpl = "/tmp/orv-setup-bench-XXXXXX";
    home_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    ::setenv("BRINDLECOT_TEST_DIR", home_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("ORV_WORKSPACE_NS", "benchsetup01", 1);
    ::unsetenv("BRINDLECOT_HOME");
    ::unsetenv("ORV_DB_PATH");
    (void)base::MkdirAll(home_ + "/project");
    (void)::chdir((home_ + "/project").c_str());
    (void)base::MkdirAll(home_ + "/.brindlecot/rules");
    auto store = db::Open(home_ + "/.brindlecot/rules.db");
    if (!store) {
      error_ = store.error().message();
      return;
    }
    db::Conn* c = (*store)->SQLDB();
    const int64_t now = base::UnixSeconds(base::Now());
    auto st = c->Exec("BEGIN");
    auto ins = c->Exec(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
        "INSERT INTO audit_log (id, tool, input, rule_id, decision, timestamp, source, client, session_id) "
        "SELECT 'row-' || x, CASE x % 3 WHEN 0 THEN 'Bash' WHEN 1 THEN 'Edit' ELSE 'Read' END, "
        "'{\"command\":\"' || hex(randomblob(120)) || '\"}', CASE WHEN x % 5 < 2 THEN 'rule-' || (x % 50) END, "
        "CASE x % 10 WHEN 0 THEN 'block' WHEN 1 THEN 'ask' ELSE 'allow' END, "
        "? - (x * 259200 / ?), CASE WHEN x % 20 = 0 THEN 'mcp' ELSE 'hook' END, 'claude-code', "
        "'session-' || (x / 500) FROM n",
        {kAuditRows, now, kAuditRows});
    if (!ins) error_ = ins.error().message();
    for (int64_t i = 0; i < kRules && error_.empty(); ++i) {
      auto r = c->Exec(
          "INSERT INTO rules (id, decision, target, enabled, priority, groups, message) "
          "VALUES (?, 'block', 'bash', 1, 0, '[]', 'no')",
          {"rule-" + std::to_string(i)});
      if (!r) error_ = r.error().message();
    }
    (void)c->Exec(error_.empty() ? "COMMIT" : "ROLLBACK");
    (void)st;
    (void)(*store)->Close();
    router_ = std::make_unique<server::Router>("", "bench", nullptr);
    auto mine = db::Open(home_ + "/.brindlecot/rules.db");
    if (!mine) {
      error_ = mine.error().message();
      return;
    }
    router_->setDB(std::move(*mine));
  }
  ~Fixture() {
    router_.reset();
    if (!home_.empty()) (void)base::RemoveAll(home_);
  }
  server::Router* router() { return error_.empty() ? router_.get() : nullptr; }
  const std::string& error() const { return error_; }

 private:
  std::string home_;
  std::string error_;
  std::unique_ptr<server::Router> router_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SetupStatus(benchmark::State& state) {
  server::Router* r = fixture().router();
  if (r == nullptr) return state.SkipWithError(fixture().error().c_str());
  for (auto _ : state) {
    auto reply = server::statsSetupStatus(*r, nullptr);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_SetupStatus)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Maintenance(benchmark::State& state) {
  server::Router* r = fixture().router();
  if (r == nullptr) return state.SkipWithError(fixture().error().c_str());
  for (auto _ : state) {
    auto reply = server::statsMaintenanceNotices(*r, nullptr, server::setupResolvedDaemonStatus(*r));
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_Maintenance)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ProtectionState(benchmark::State& state) {
  server::Router* r = fixture().router();
  if (r == nullptr) return state.SkipWithError(fixture().error().c_str());
  for (auto _ : state) {
    auto reply = server::statsProtectionState(*r, nullptr);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ProtectionState)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
