// Pushes the evaluation daemon's headline metrics to an OpenTelemetry
// collector: one OTLP/JSON export request to <ORV_OTEL_ENDPOINT>/v1/metrics
// every 60 s and one more when the service closes. Without the variable the
// exporter is inert. No retry and no queue: a failed export is counted and
// the next tick sends a fresh snapshot.
//
// Start and Close come from the service's start and shutdown; the snapshot
// function is called from the exporter's thread and from Close's caller,
// so it must be safe beside request handling. The tallies are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orv::server::otel {

inline constexpr std::chrono::seconds kExportInterval{60};
inline constexpr std::chrono::seconds kExportTimeout{2};
inline constexpr size_t kMaxExportBytes = 4u << 20;
inline constexpr size_t kMaxReplyBytes = 4096;

struct LatencyHistogram {
  int64_t Count = 0;
  double SumMs = 0;
  std::vector<uint64_t> Buckets;  // one per bound, then one above the last
};

struct Metrics {
  bool Ok = false;  // false: nothing to export this time
  std::string Version;
  int64_t UptimeMs = 0;
  int64_t Evals = 0;
  int64_t Blocked = 0;
  int64_t Forced = 0;
  bool Native = false;
  bool Degraded = false;
  std::vector<double> LatencyBoundsMs;
  std::map<std::string, LatencyHistogram> LatencyByDecision;
  std::map<std::string, std::map<std::string, int64_t>> RuleOutcomes;
};

using SnapshotFunc = std::function<Metrics()>;

// The export request's JSON text for one snapshot at timeUnixNano; none
// when it cannot be encoded (a latency figure that is not finite).
std::optional<std::string> buildPayload(const std::string& version, const std::string& hostname,
                                        int64_t timeUnixNano, const Metrics& m);

class Exporter {
 public:
  struct Options {
    std::string endpoint;  // base URL; empty: inert
    std::string version;
    std::string hostname;
    SnapshotFunc snapshot;
    std::chrono::milliseconds interval = kExportInterval;
  };
  // Reads ORV_OTEL_ENDPOINT (trimmed, trailing "/" removed) and the host
  // name. Never fails.
  static std::unique_ptr<Exporter> NewFromEnv(const std::string& version, SnapshotFunc snapshot);
  explicit Exporter(Options opts);
  ~Exporter();  // stops the loop without the final export
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  bool enabled() const;
  // Starts the loop when enabled: the first export one interval from now.
  void Start();
  // Ends the loop, waits for it, then exports once more (when enabled).
  void Close();

  const std::string& endpoint() const { return opts_.endpoint; }
  uint64_t exported() const { return exported_.load(); }
  uint64_t dropped() const { return dropped_.load(); }
  uint64_t rejected() const { return rejected_.load(); }

 private:
  void loop();
  void safeTick();
  void tick();
  void exportOnce();
  void stopLoop();

  Options opts_;
  std::mutex mu_;  // guards stop_ and thread_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
  std::atomic<bool> sending_{false};
  std::atomic<uint64_t> exported_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> rejected_{0};
};

}  // namespace orv::server::otel
