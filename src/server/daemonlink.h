// The dashboard's link to the workspace's evaluation daemon: one control
// command per connection over the daemon's socket (1.5 s to connect, 1.5 s
// for the exchange), any failure read as "no daemon"; and the metrics
// poller, which once a second keeps a DaemonMetricsSnapshot in the Store
// and announces a change with "runtime-tick". The functions keep nothing
// and are safe from any thread; the poller runs one thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"

namespace orv::server {

class Router;

inline constexpr std::chrono::milliseconds kDaemonDialTimeout{1500};
inline constexpr std::chrono::milliseconds kDaemonExchangeTimeout{1500};
inline constexpr std::chrono::seconds kMetricsPollInterval{1};

struct DaemonMetricsDecisions {
  int64_t Allow = 0, Block = 0, Log = 0, Ask = 0, Force = 0, Shadow = 0;
};

struct DaemonMetricsLatency {
  int64_t Samples = 0, P50Ns = 0, P95Ns = 0, P99Ns = 0, MaxNs = 0;
};

// The dashboard's record of the daemon's state; written out (JSON keys in
// field order) by the runtime route.
struct DaemonMetricsSnapshot {
  int64_t UptimeMs = 0;
  int64_t StartedAt = 0;   // Unix ms: now minus the uptime
  int64_t LastEvalAt = 0;  // the Store's last evaluation
  int64_t LastRuleReloadAt = 0;
  int64_t EvalsTotal = 0;  // every audit row since StartedAt
  DaemonMetricsDecisions Decisions;
  int64_t LoopGuardBlocks = 0, RateLimitTrips = 0, RuleReloads = 0, ConnectionErrors = 0,
          BurstOverflows = 0;
  bool Native = false;  // the daemon's "native"
  DaemonMetricsLatency Latency, NativeLatency;
  int64_t PID = 0;  // from the daemon's PID file when that process lives
  std::string ORVVersion;
  bool Degraded = false;

  // The record as JSON, keys in the order of the record.
  base::json::OrderedJson ToJSON() const;
};

// The daemon's reply to {"__cmd":"<word>"} as a JSON object; none when the
// daemon cannot be reached, stays silent or answers anything else. A reply
// line cut off by the daemon closing the connection still counts when it
// holds a complete object.
std::optional<base::json::OrderedJson> dialDaemonCmd(std::string_view word);
// The reply to "metrics" when it holds "uptime_ms".
std::optional<base::json::OrderedJson> queryDaemonMetricsSnapshot();
// The reply to "eval_observability" when its "ok" is true.
std::optional<base::json::OrderedJson> queryDaemonEvalObservability();
// The daemon answers, or its PID file names a live process.
bool supervisedDaemonAlive();
// "degraded" or "running" for a daemon that answers (only a boolean true
// "degraded" counts); otherwise "stopped", also when the fallback (the
// status last reported to the service) says "running": a daemon that died
// after reporting in is not running. Any other fallback word is returned.
std::string resolveDaemonStatus(std::string_view fallback);

// The process id in a PID file (first line, trimmed, positive) and whether
// that process is alive; 0 and false when the file or number is missing.
std::pair<int64_t, bool> statsPidAlive(const std::string& path);

// A new snapshot from the daemon's metrics, the audit log and the Store;
// none when the daemon does not answer.
std::shared_ptr<const DaemonMetricsSnapshot> buildDaemonMetricsSnapshot(Router& router);

class MetricsPoller {
 public:
  explicit MetricsPoller(Router& router) : router_(router) {}
  ~MetricsPoller();  // Stop
  MetricsPoller(const MetricsPoller&) = delete;
  MetricsPoller& operator=(const MetricsPoller&) = delete;

  // Runs a tick at once, then one a second, on a thread of its own.
  void Start();
  // Ends the thread and waits for it; safe to repeat and from any thread.
  void Stop();
  // One tick: build, store, and announce ("runtime-tick") when the daemon
  // came or went or its evaluation count moved; whether it announced.
  bool tick();

 private:
  void loop();

  Router& router_;
  std::mutex mu_;  // guards stop_ and thread_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orv::server
