// Store speed: opening an existing store (the hook's in-process fallback
// does this on the hot path), one audit insert, and the daemon's change
// probes over a realistic rules table.
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "db/db.h"

namespace {

using namespace orv;

// A scratch folder for one benchmark, removed afterwards.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = "/tmp/orv-db-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "/tmp";
  }
  ~Scratch() { (void)base::RemoveAll(path_); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

db::AuditEntry Entry(int64_t i, size_t input_bytes) {
  db::AuditEntry e;
  e.ID = "bench-" + std::to_string(i);
  e.Tool = "Bash";
  e.Input = R"({"command":")" + std::string(input_bytes, 'x') + R"("})";
  e.RuleID = "no-rm";
  e.Decision = "allow";
  e.Timestamp = 1700000000 + i;
  e.DurationNS = 12345;
  e.Source = "hook-fallback";
  e.Client = "claude-code";
  e.SessionID = "session";
  return e;
}

// Opens the store at path afresh at every iteration, as each hook process
// does, runs op on it and closes it.
void EachFreshOpening(benchmark::State& state, const std::string& path,
                      const std::function<base::Status(db::DB&)>& op) {
  for (auto _ : state) {
    auto db = db::Open(path);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      break;
    }
    if (auto st = op(**db); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    (void)(*db)->Close();
  }
}

base::Status NothingMore(db::DB& db) {
  benchmark::DoNotOptimize(&db);
  return base::Ok();
}

void BM_OpenExisting(benchmark::State& state) {
  Scratch dir;
  const std::string path = dir.File("rules.db");
  {
    auto db = db::Open(path);
    if (!db) state.SkipWithError(db.error().message().c_str());
  }
  EachFreshOpening(state, path, NothingMore);
}
BENCHMARK(BM_OpenExisting)->Unit(benchmark::kMicrosecond);

// The usual case for a hook: the daemon or the dashboard holds the store
// open, so the write-ahead log and its index stay in place between openings.
void BM_OpenExistingWhileHeld(benchmark::State& state) {
  Scratch dir;
  const std::string path = dir.File("rules.db");
  auto holder = db::Open(path);
  if (!holder) {
    state.SkipWithError(holder.error().message().c_str());
    return;
  }
  EachFreshOpening(state, path, NothingMore);
}
BENCHMARK(BM_OpenExistingWhileHeld)->Unit(benchmark::kMicrosecond);

void BM_LogAudit(benchmark::State& state) {
  Scratch dir;
  auto db = db::Open(dir.File("rules.db"));
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  const size_t input_bytes = static_cast<size_t>(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    if (auto st = (*db)->LogAudit(Entry(i++, input_bytes)); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// A typical command, and an input long enough to be truncated.
BENCHMARK(BM_LogAudit)->Arg(64)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The daemon's audit drain: rows of a typical command in one transaction;
// items are rows.
void BM_LogAuditBatch(benchmark::State& state) {
  Scratch dir;
  auto db = db::Open(dir.File("rules.db"));
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  const int64_t rows = state.range(0);
  int64_t i = 0;
  std::vector<db::AuditEntry> batch;
  for (auto _ : state) {
    batch.clear();
    for (int64_t k = 0; k < rows; ++k) batch.push_back(Entry(i++, 64));
    if (auto st = (*db)->LogAuditBatch(batch); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_LogAuditBatch)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

void WithRules(benchmark::State& state, const std::function<bool(db::DB&)>& op) {
  Scratch dir;
  auto db = db::Open(dir.File("rules.db"));
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  for (int i = 0; i < 200; ++i) {
    db::Rule r;
    r.ID = "rule-" + std::to_string(i);
    r.Priority = i % 100;
    r.Severity = "warning";
    r.Decision = "block";
    r.Target = "execution";
    r.Groups = R"([{"conditions":[{"field":"command","op":"contains","value":"rm -rf"}]}])";
    r.Message = "blocked by rule " + std::to_string(i);
    r.SourceFile = "/project/.brindlecot/rules/base.rules";
    (void)(*db)->UpsertRule(r);
  }
  for (auto _ : state) {
    if (!op(**db)) {
      state.SkipWithError("operation failed");
      break;
    }
  }
}

void BM_DataVersion(benchmark::State& state) {
  WithRules(state, [](db::DB& db) { return db.DataVersion().has_value(); });
}
BENCHMARK(BM_DataVersion)->Unit(benchmark::kMicrosecond);

void BM_RulesFingerprint200(benchmark::State& state) {
  WithRules(state, [](db::DB& db) { return db.RulesFingerprint().has_value(); });
}
BENCHMARK(BM_RulesFingerprint200)->Unit(benchmark::kMicrosecond);

void BM_ListRules200(benchmark::State& state) {
  WithRules(state, [](db::DB& db) { return db.ListRules().has_value(); });
}
BENCHMARK(BM_ListRules200)->Unit(benchmark::kMicrosecond);

// The rotation every fallback call runs before it closes the store, over a
// busy store: 60,000 rows (above the 50,000-row soft cap), all an hour old,
// so no tier has a row to delete. Each iteration is a fresh opening, as a
// hook process has, so nothing of the log is in the store's page cache.
void BM_RotateYoungRowsAboveSoftCap(benchmark::State& state) {
  Scratch dir;
  const std::string path = dir.File("rules.db");
  {
    auto db = db::Open(path);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    const int64_t hourAgo = static_cast<int64_t>(::time(nullptr)) - 3600;
    auto filled = (*db)->SQLDB()->Exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59999) "
        "INSERT INTO audit_log (id, tool, input, decision, timestamp) "
        "SELECT 'r' || i, 'Bash', '{}', 'allow', ? FROM n",
        {hourAgo});
    if (!filled) {
      state.SkipWithError(filled.error().message().c_str());
      return;
    }
  }
  EachFreshOpening(state, path, [](db::DB& db) { return db.RotateAuditLog(); });
}
BENCHMARK(BM_RotateYoungRowsAboveSoftCap)->Unit(benchmark::kMicrosecond);

}  // namespace
