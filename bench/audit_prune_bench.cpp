// The audit settings page over a 1,000,000-row log: the settings read with
// its usage figures (page statistics), and a prune of 475,000 rows while
// another connection inserts a row every 10 ms, as the daemon does, with
// the worst wait of that inserter. The same deletion as one statement is
// measured for comparison.
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "audit_log_fixture.h"
#include "server/routes/audit.h"

namespace {

using namespace orv;
using namespace orv::benchaudit;

constexpr int64_t kRows = 1'000'000;
constexpr int64_t kPruned = 475'000;

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The generated log, made once; each scenario works on a copy.
const std::string& masterDB() {
  static const std::string path = [] {
    const std::string p = scratch().path() + "/master.db";
    auto store = db::Open(p);
    if (!store) return p;
    FillAuditLog(**store, kRows);
    (void)(*store)->Close();
    return p;
  }();
  return path;
}

std::unique_ptr<db::DB> freshCopy(const std::string& name) {
  const std::string dst = scratch().dataHome() + "/" + name;
  (void)base::RemoveFile(dst + "-wal");
  (void)base::RemoveFile(dst + "-shm");
  auto data = base::ReadFile(masterDB());
  if (!data || !base::WriteFile(dst, *data)) return nullptr;
  auto store = db::Open(dst);
  return store ? std::move(*store) : nullptr;
}

// Inserts one row every 10 ms on its own connection until stopped; the
// longest single insert is the worst wait a hook or the daemon would see.
class Inserter {
 public:
  explicit Inserter(const std::string& path) : thread_([this, path] { run(path); }) {}
  ~Inserter() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double worstMs() const { return worst_ms_; }
  int64_t inserts() const { return n_; }
  int64_t failures() const { return failures_; }

 private:
  void run(const std::string& path) {
    auto store = db::Open(path);
    if (!store) return;
    while (!stop_) {
      db::AuditEntry e;
      e.ID = "live-" + std::to_string(n_);
      e.Tool = "Bash";
      e.Input = "{}";
      e.Decision = "allow";
      e.Timestamp = base::UnixSeconds(base::Now());
      const auto t0 = std::chrono::steady_clock::now();
      if (!(*store)->LogAudit(e)) ++failures_;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      worst_ms_ = std::max(worst_ms_.load(), ms);
      ++n_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<double> worst_ms_{0};
  std::atomic<int64_t> n_{0}, failures_{0};
  std::thread thread_;
};

void BM_AuditConfigGet1M(benchmark::State& state) {
  auto store = freshCopy("get.db");
  if (!store) return state.SkipWithError("no store");
  server::Router router("", "bench", nullptr);
  router.setDB(std::move(store));
  for (auto _ : state) {
    const Timing t = Time(7, [&] { benchmark::DoNotOptimize(Call(router, "GET", "/api/json/audit-config")); });
    state.counters["median_ms"] = t.median_ms;
    state.counters["max_ms"] = t.max_ms;
  }
  const Answer a = Call(router, "GET", "/api/json/audit-config");
  state.SetLabel(a.body.substr(a.body.find("\"usage\"")));
}
BENCHMARK(BM_AuditConfigGet1M)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AuditPrune475k(benchmark::State& state) {
  for (auto _ : state) {
    auto store = freshCopy("prune.db");
    if (!store) return state.SkipWithError("no store");
    const std::string path = scratch().dataHome() + "/prune.db";
    server::Router router("", "bench", nullptr);
    router.setDB(std::move(store));
    // Target 525,000 (half of maxRows): 475,000 rows over it, all older than a day.
    (void)Call(router, "POST", "/api/json/audit-config", R"({"maxRows":1050000})");
    Inserter live(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    const Answer a = Call(router, "POST", "/api/json/audit/prune");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    live.stop();
    state.counters["prune_ms"] = ms;
    state.counters["inserter_worst_wait_ms"] = live.worstMs();
    state.counters["inserts"] = static_cast<double>(live.inserts());
    state.counters["insert_failures"] = static_cast<double>(live.failures());
    state.SetLabel(a.body);
  }
}
BENCHMARK(BM_AuditPrune475k)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same rows in one DELETE, for comparison: how long the write lock is
// held when the prune does not batch.
void BM_AuditPrune475kOneStatement(benchmark::State& state) {
  for (auto _ : state) {
    auto store = freshCopy("one.db");
    if (!store) return state.SkipWithError("no store");
    const std::string path = scratch().dataHome() + "/one.db";
    Inserter live(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    auto del = store->SQLDB()->Exec(
        "DELETE FROM audit_log WHERE rowid IN (SELECT rowid FROM audit_log WHERE timestamp < ? "
        "ORDER BY timestamp ASC, rowid ASC LIMIT ?)",
        {base::UnixSeconds(base::Now()) - 86400, kPruned});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    live.stop();
    state.counters["delete_ms"] = ms;
    state.counters["deleted"] = del ? static_cast<double>(del->rows_affected) : -1;
    state.counters["inserter_worst_wait_ms"] = live.worstMs();
  }
}
BENCHMARK(BM_AuditPrune475kOneStatement)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
