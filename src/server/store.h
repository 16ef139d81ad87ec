// The dashboard service's small in-memory state shared by its routes: the
// pending approvals waiting for a person with the decision channel of each,
// the time of the last evaluation it heard of, the service's start, and
// three values background parts publish for the routes (the daemon's
// status, the rules folder in use, the latest daemon metrics snapshot).
// Nothing is persisted. Every method is thread-safe; none calls out while
// holding the store's lock (receivers of a decision channel run after it
// was released).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orv::server {

struct DaemonMetricsSnapshot;

// The value a decision channel carries: "allow" or "deny".
using Decision = std::string;

// One ask waiting for a person. Created complete and never changed after it
// is filed, so it is shared without a lock.
struct PendingApproval {
  std::string ID;    // random version-4 UUID
  std::string Tool;  // at most 256 bytes
  std::string Input = "{}";  // the input object as compact JSON, keys sorted
  std::string RuleID;   // may be empty
  std::string Message;  // may be empty
  std::optional<std::string> Prompt;  // absent is not the same as empty
  int64_t CreatedAt = 0;  // Unix milliseconds
};

// A one-slot queue of one Decision that can be closed. A receiver is a
// callback rather than a blocked thread: it runs once, with the decision,
// or with nullopt when the channel was closed and empty. A value put in
// before the close is still received after it; a send that finds the slot
// full (or the channel closed) is dropped. Callbacks run outside the
// channel's lock, on the thread that sent, closed or received.
class DecisionChan {
 public:
  using Receiver = std::function<void(std::optional<Decision>)>;

  explicit DecisionChan(int64_t createdAtMs) : createdAt_(createdAtMs) {}
  DecisionChan(const DecisionChan&) = delete;
  DecisionChan& operator=(const DecisionChan&) = delete;

  int64_t createdAt() const { return createdAt_; }

  // Hands d to the longest-waiting receiver, else fills the empty slot.
  void Offer(Decision d);
  // Waiting receivers get nullopt; a value in the slot stays receivable.
  void Close();
  bool closed() const;
  // Receivers waiting now.
  size_t waiting() const;

  // Runs fn at once when a value is there or the channel is closed and
  // empty; otherwise when one of those happens. The ticket stops a waiting
  // receiver with Cancel.
  uint64_t Receive(Receiver fn);
  // False when the receiver already ran (or is running).
  bool Cancel(uint64_t ticket);
  // Without waiting: the decision, nullopt inside for closed and empty,
  // nothing at all while the channel is open and empty.
  std::optional<std::optional<Decision>> TryReceive();

 private:
  const int64_t createdAt_;
  mutable std::mutex mu_;  // guards the fields below
  std::optional<Decision> slot_;
  bool closed_ = false;
  uint64_t nextTicket_ = 1;
  std::deque<std::pair<uint64_t, Receiver>> waiting_;
};

class Store {
 public:
  Store();

  // ---- pending approvals ----
  // Files the approval under its ID (replacing one of that id).
  void AddPending(std::shared_ptr<const PendingApproval> p);
  std::shared_ptr<const PendingApproval> GetPending(const std::string& id) const;
  // Leaves the decision channel alone.
  void RemovePending(const std::string& id);
  // The current approvals, in no fixed order.
  std::vector<std::shared_ptr<const PendingApproval>> ListPending() const;
  int64_t PendingCount() const;
  // Removes every approval created before now minus maxAge (whole
  // milliseconds; one exactly at the cutoff stays), closing and removing
  // its decision channel. The number removed; their ids go to removedIDs
  // when given.
  int SweepExpiredPending(std::chrono::milliseconds maxAge,
                          std::vector<std::string>* removedIDs = nullptr);

  // ---- decision channels ----
  // A new channel filed under id (replacing one of that id).
  std::shared_ptr<DecisionChan> CreateDecisionChannel(const std::string& id);
  std::shared_ptr<DecisionChan> GetDecisionChannel(const std::string& id) const;
  // Offers the decision without waiting (dropped when the slot is full);
  // true when a channel is filed under id, even then.
  bool SendDecision(const std::string& id, const Decision& d);
  // Closes and removes the channel of id, when there is one.
  void RemoveDecisionChannel(const std::string& id);
  // Closes and removes every channel older than maxAge, whether or not its
  // approval still exists. The number removed.
  int SweepOrphanedChannels(std::chrono::milliseconds maxAge);

  // ---- published values ----
  // Unix milliseconds of the last evaluation seen; 0 before the first.
  int64_t LastEvalMs() const { return lastEvalMs_.load(std::memory_order_relaxed); }
  // Records now as the time of the last evaluation.
  void UpdateLastEval();
  // Unix seconds at which the store was made (the service's start).
  int64_t ServeSessionStart() const { return serveSessionStart_; }

  // "starting" until set, and whenever set to "".
  std::string DaemonStatus() const;
  void SetDaemonStatus(std::string status);

  std::string RulesDir() const;
  void SetRulesDir(std::string dir);

  // The latest daemon metrics snapshot; null before the first publication
  // and whenever the daemon did not answer. A published snapshot is never
  // changed; the publisher replaces it whole.
  std::shared_ptr<const DaemonMetricsSnapshot> DaemonMetrics() const;
  void SetDaemonMetrics(std::shared_ptr<const DaemonMetricsSnapshot> snapshot);

 private:
  mutable std::mutex mu_;  // guards the two maps
  std::unordered_map<std::string, std::shared_ptr<const PendingApproval>> pending_;
  std::unordered_map<std::string, std::shared_ptr<DecisionChan>> decisions_;

  std::atomic<int64_t> lastEvalMs_{0};
  const int64_t serveSessionStart_;
  mutable std::mutex textMu_;  // guards the two texts below
  std::string daemonStatus_ = "starting";
  std::string rulesDir_;
  std::atomic<std::shared_ptr<const DaemonMetricsSnapshot>> daemonMetrics_;
};

}  // namespace orv::server
