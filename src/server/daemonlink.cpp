/*
 * Connects the dashboard to the evaluation daemon. dialDaemonCmd sends one JSON command line over
 * the daemon socket and parses the reply, and the query helpers filter those replies.
 * buildDaemonMetricsSnapshot merges the "metrics" reply with audit counts and Store data into a
 * DaemonMetricsSnapshot. MetricsPoller runs tick on its own thread; each tick replaces the Store's
 * snapshot and broadcasts "runtime-tick" when something changed. Stop ends the loop through stop_
 * and the condition variable, after which Start does nothing. A daemon that cannot be reached
 * yields no snapshot rather than an error.
 */
#include "server/daemonlink.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "daemon/client.h"
#include "db/db.h"
#include "lifecycle/lifecycle.h"
#include "server/router.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;


// Writes the five latency figures in a fixed key order.
OrderedJson latencyJSON(const DaemonMetricsLatency& l) {
  OrderedJson j = OrderedJson::object();
  j["samples"] = l.Samples;
  j["p50_ns"] = l.P50Ns;
  j["p95_ns"] = l.P95Ns;
  j["p99_ns"] = l.P99Ns;
  j["max_ns"] = l.MaxNs;
  return j;
}

// A decision word missing from the audit counts reads as 0.
int64_t count(const std::map<std::string, int64_t>& m, const std::string& word) {
  auto it = m.find(word);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

OrderedJson DaemonMetricsSnapshot::ToJSON() const {
  OrderedJson decisions = OrderedJson::object();
  decisions["allow"] = Decisions.Allow;
  decisions["block"] = Decisions.Block;
  decisions["log"] = Decisions.Log;
  decisions["ask"] = Decisions.Ask;
  decisions["force"] = Decisions.Force;
  decisions["shadow"] = Decisions.Shadow;
  OrderedJson engine = OrderedJson::object();
  // The whole evaluation count goes to one engine, chosen by Native. With Native true and 50
  // evaluations: native_evals 50, ts_evals 0, native_pct 100. With Native false: 0, 50 and 0.
  engine["native_evals"] = Native ? EvalsTotal : 0;
  engine["ts_evals"] = Native ? 0 : EvalsTotal;
  engine["native_pct"] = Native ? 100 : 0;
  OrderedJson nativeEngine = OrderedJson::object();
  // Only lib_loaded comes from daemon data. The other native-engine fields, the memory and CPU
  // figures and the history arrays below are written as constant zeros or empty arrays.
  nativeEngine["lib_loaded"] = Native;
  nativeEngine["rules_loaded"] = 0;
  nativeEngine["rules_skipped"] = 0;
  nativeEngine["coverage_pct"] = 0;
  nativeEngine["last_load_at"] = 0;
  OrderedJson history = OrderedJson::object();
  history["cpu_pct"] = OrderedJson::array();
  history["memory_rss_mb"] = OrderedJson::array();

  OrderedJson j = OrderedJson::object();
  j["uptime_ms"] = UptimeMs;
  j["started_at"] = StartedAt;
  j["last_eval_at"] = LastEvalAt;
  j["last_rule_reload_at"] = LastRuleReloadAt;
  j["evals_total"] = EvalsTotal;
  j["decisions"] = std::move(decisions);
  j["loop_guard_blocks"] = LoopGuardBlocks;
  j["rate_limit_trips"] = RateLimitTrips;
  j["rule_reloads"] = RuleReloads;
  j["connection_errors"] = ConnectionErrors;
  j["burst_overflows"] = BurstOverflows;
  j["engine"] = std::move(engine);
  j["native_engine"] = std::move(nativeEngine);
  j["latency"] = latencyJSON(Latency);
  j["native_latency"] = latencyJSON(NativeLatency);
  j["memory_rss_mb"] = 0.0;
  j["heap_used_mb"] = 0.0;
  j["heap_total_mb"] = 0.0;
  j["cpu_pct"] = 0.0;
  j["pid"] = PID;
  j["orv_version"] = ORVVersion;
  j["degraded"] = Degraded;
  j["history"] = std::move(history);
  return j;
}

std::optional<OrderedJson> dialDaemonCmd(std::string_view word) {
  // The word goes in as it is: callers pass fixed command words only.
  const std::string line = "{\"__cmd\":\"" + std::string(word) + "\"}\n";
  // No reply, an empty line, unparsable text or a non-object all become none; both timeouts are
  // 1.5 s.
  auto reply = daemon::ExchangeLine(config::ResolveDaemonSocket(), line, kDaemonDialTimeout,
                                    kDaemonExchangeTimeout);
  if (!reply || reply->line.empty()) return std::nullopt;
  // Trailing whitespace, such as the newline, is trimmed before parsing.
  auto doc = base::json::Parse(base::TrimSpace(reply->line));
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

std::optional<OrderedJson> queryDaemonMetricsSnapshot() {
  auto reply = dialDaemonCmd("metrics");
  // A reply without uptime_ms is treated as some other object and rejected.
  if (!reply || !reply->contains("uptime_ms")) return std::nullopt;
  return reply;
}

std::optional<OrderedJson> queryDaemonEvalObservability() {
  auto reply = dialDaemonCmd("eval_observability");
  if (!reply) return std::nullopt;
  auto it = reply->find("ok");
  // Only a boolean true "ok" passes; a missing, non-boolean or false value yields none.
  if (it == reply->end() || !it->is_boolean() || !it->get<bool>()) return std::nullopt;
  return reply;
}

std::pair<int64_t, bool> statsPidAlive(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {0, false};
  int64_t pid = 0;
  std::string_view t = base::TrimSpace(*text);
  // Only the trimmed first line counts: "1234\nextra" gives 1234. Values outside 1 to INT32_MAX
  // are rejected before any liveness check.
  t = base::TrimSpace(t.substr(0, t.find('\n')));
  if (!base::ParseInt(t, &pid) || pid <= 0 || pid > INT32_MAX) return {0, false};
  return {pid, lifecycle::OwnerStillAlive(pid, "", "")};
}

bool supervisedDaemonAlive() {
  // The socket answer is tried first. The PID file still counts a daemon that is alive but not
  // answering.
  if (queryDaemonMetricsSnapshot()) return true;
  return statsPidAlive(config::DaemonPIDPath()).second;
}

std::string resolveDaemonStatus(std::string_view fallback) {
  if (auto m = queryDaemonMetricsSnapshot()) {
    auto it = m->find("degraded");
    const bool degraded = it != m->end() && it->is_boolean() && it->get<bool>();
    return degraded ? "degraded" : "running";
  }
  // Without a live answer, an empty fallback, "starting" and "running" all become "stopped". Any
  // other word, such as "crashed", is returned unchanged.
  if (fallback.empty() || fallback == "starting" || fallback == "running") return "stopped";
  return std::string(fallback);
}

std::shared_ptr<const DaemonMetricsSnapshot> buildDaemonMetricsSnapshot(Router& router) {
  auto reply = queryDaemonMetricsSnapshot();
  if (!reply) return nullptr;
  auto snap = std::make_shared<DaemonMetricsSnapshot>();
  // Fields that are absent or of the wrong type keep their defaults. A float uptime is truncated
  // toward zero.
  if (auto it = reply->find("uptime_ms"); it != reply->end() && it->is_number()) {
    snap->UptimeMs = it->is_number_float() ? static_cast<int64_t>(it->get<double>())
                                           : it->get<int64_t>();
  }
  if (auto it = reply->find("version"); it != reply->end() && it->is_string()) {
    snap->ORVVersion = it->get<std::string>();
  }
  if (auto it = reply->find("native"); it != reply->end() && it->is_boolean()) {
    snap->Native = it->get<bool>();
  }
  if (auto it = reply->find("degraded"); it != reply->end() && it->is_boolean()) {
    snap->Degraded = it->get<bool>();
  }
  // Example: now 10,000,000 ms and uptime 4,000 give StartedAt 9,996,000, so audit rows are
  // counted from second 9,996.
  snap->StartedAt = base::UnixMillis(base::Now()) - snap->UptimeMs;
  // The poller has no request to be cancelled by.
  const auto counts = router.statsAuditStatsCtx(nullptr, snap->StartedAt / 1000);
  // Every word's count adds to the total, including words outside the six decision fields.
  for (const auto& [word, n] : counts) snap->EvalsTotal += n;
  snap->Decisions = {count(counts, "allow"), count(counts, "block"), count(counts, "log"),
                     count(counts, "ask"),   count(counts, "force"), count(counts, "shadow")};
  const auto [pid, alive] = statsPidAlive(config::DaemonPIDPath());
  // The PID is reported only while that process is alive.
  snap->PID = alive ? pid : 0;
  snap->LastEvalAt = router.store().LastEvalMs();
  return snap;
}

MetricsPoller::~MetricsPoller() { Stop(); }

void MetricsPoller::Start() {
  std::lock_guard lock(mu_);
  // A running thread or an earlier Stop makes this a no-op. stop_ is never cleared, so a stopped
  // poller stays stopped.
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { loop(); });
}

void MetricsPoller::Stop() {
  // The thread is moved out under the lock and joined after the lock is released, because loop
  // must reacquire the same lock when it wakes. A second call finds an empty thread and only sets
  // stop_ again.
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void MetricsPoller::loop() {
  // The first deadline is now, so the first tick runs at once.
  auto due = std::chrono::steady_clock::now();
  while (true) {
    {
      std::unique_lock lock(mu_);
      // Returns when stop_ is set, whether it was seen before waiting or after a notify; a timeout
      // with stop_ false goes on to tick. The lock is released before tick, so Stop never waits on
      // it during a daemon exchange.
      if (cv_.wait_until(lock, due, [this] { return stop_; })) return;
    }
    (void)tick();
    // A slow tick delays the next; the ticks missed meanwhile collapse into one.
    due += kMetricsPollInterval;
    const auto now = std::chrono::steady_clock::now();
    // Example: a tick starting at 0 s that takes 3.5 s moves due to 1 s, then up to 3.5 s. The
    // next tick runs at once, instead of three ticks running back to back to catch up.
    if (due < now) due = now;
  }
}

bool MetricsPoller::tick() {
  auto prev = router_.store().DaemonMetrics();
  auto next = buildDaemonMetricsSnapshot(router_);
  // A null snapshot is stored too, so the Store reflects a daemon that stopped answering.
  router_.store().SetDaemonMetrics(next);
  const bool cameOrWent = (prev == nullptr) != (next == nullptr);
  // Announces when the daemon appeared or vanished, or when its total evaluation count changed.
  // Changes to other fields alone stay silent.
  if (!cameOrWent && !(prev && next && prev->EvalsTotal != next->EvalsTotal)) return false;
  router_.broadcast("runtime-tick");
  return true;
}

}  // namespace orv::server
