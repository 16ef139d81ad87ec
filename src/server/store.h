// The dashboard service's small in-memory state shared by its routes: the
// time of the last evaluation it heard of, the daemon's status as last
// reported, the rules folder in use, and the pending approvals (none are
// kept yet). Nothing is persisted. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace orv::server {

class Store {
 public:
  Store();

  // Unix milliseconds of the last evaluation seen; 0 before the first.
  int64_t LastEvalMs() const { return lastEvalMs_.load(std::memory_order_relaxed); }
  // Records now as the time of the last evaluation.
  void UpdateLastEval();

  // The number of approvals waiting for a person.
  int64_t PendingCount() const { return 0; }

  // Unix seconds at which the store was made (the service's start).
  int64_t serveSessionStart() const { return serveSessionStart_; }

  // "starting" until set.
  std::string DaemonStatus() const;
  void SetDaemonStatus(std::string status);

  std::string RulesDir() const;
  void SetRulesDir(std::string dir);

 private:
  std::atomic<int64_t> lastEvalMs_{0};
  const int64_t serveSessionStart_;
  mutable std::mutex mu_;  // guards the texts below
  std::string daemonStatus_ = "starting";
  std::string rulesDir_;
};

}  // namespace orv::server
