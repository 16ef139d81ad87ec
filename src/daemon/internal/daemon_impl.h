// The Daemon record: the state one daemon process keeps, and the operations
// that start it, serve its requests, reload its rules and stop it. Built by
// RunWith; tests and benchmarks build one directly to drive it in process.
// Counters are atomics and every shared structure has its own lock, so the
// request operations may run from any number of connection tasks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "daemon/daemon.h"
#include "daemon/internal/debug.h"
#include "daemon/internal/latch.h"
#include "daemon/internal/lease.h"
#include "daemon/internal/metrics.h"
#include "daemon/internal/protocol.h"
#include "daemon/internal/rca.h"
#include "daemon/internal/session_overlay.h"
#include "daemon/internal/trace.h"
#include "debugframe/debugframe.h"

namespace orv::db {
class DB;
struct Rule;
}
namespace orv::wire {
struct EvalResult;
}

namespace orv::daemon::detail {

class Server;
class askRecorder;

// The admission pool: at most this many connections are handled at once;
// later ones wait for a slot.
inline constexpr int kAdmissionSlots = 64;
// Hot reload looks at the store at most this often.
inline constexpr std::chrono::milliseconds kReloadCheckInterval{200};
// A transiently failed load is retried this long after the last attempt...
inline constexpr std::chrono::seconds kTransientRetryAfter{3};
// ...and turns into a failure after this long.
inline constexpr std::chrono::seconds kTransientRetryBudget{30};
inline constexpr std::chrono::seconds kQueueWarnInterval{5};
inline constexpr std::chrono::milliseconds kParentWatchInterval{500};
inline constexpr std::chrono::seconds kLegacyLinkInterval{30};
// An accepted shutdown command begins the stop this long after its answer.
inline constexpr std::chrono::milliseconds kShutdownCmdDelay{25};
// How long a daemon that lost the lease race waits for the winner's socket.
inline constexpr std::chrono::milliseconds kOwnedDaemonProbe{500};
// The longest pending-audit (and audit-journal) line, its line feed not
// counted: room for an input as long as the longest request line, and the
// verdict's keys around it.
inline constexpr size_t kMaxPendingAuditLine = 2 * kMaxLineBytes;

enum class loadResult { kLoaded, kTransient, kNotLoaded };

// The store's data version and rules fingerprint at one moment; a value
// that could not be read is absent.
struct reloadBaseline {
  std::optional<int64_t> dataVersion;
  std::optional<std::string> fingerprint;
};

// The three reads of the store that rule loading makes. The store itself
// in a daemon; tests wrap it to make the store busy on demand.
class ruleStore {
 public:
  virtual ~ruleStore() = default;
  [[nodiscard]] virtual base::Result<std::vector<db::Rule>> ListRules() = 0;
  [[nodiscard]] virtual base::Result<int64_t> DataVersion() = 0;
  [[nodiscard]] virtual base::Result<std::string> RulesFingerprint() = 0;
};
std::unique_ptr<ruleStore> storeRules(db::DB* database);

// True when the error's text, in lower case, holds "busy" or "locked".
bool isTransientDBError(const base::Error& err);

// Counts tasks still running; Wait returns once the count is back to zero.
class waitGroup {
 public:
  void Add() {
    std::lock_guard l(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard l(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

// A text read and replaced as a whole from any thread.
class atomicText {
 public:
  std::string Load() const {
    std::lock_guard l(mu_);
    return v_;
  }
  void Store(std::string v) {
    std::lock_guard l(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

class Daemon {
 public:
  explicit Daemon(Deps deps);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The ordered start-up, serving until the daemon stops, and the stop
  // sequence. Must not be called twice.
  [[nodiscard]] base::Status Run();
  // The stop sequence. Runs at most once; later calls return at once. Must
  // not be called from a connection task (it waits for them).
  void shutdown();
  // Asks Run to stop (signals, the parent watch); returns at once.
  void requestStop();
  // Waits until Run serves (true) or has ended (false).
  bool waitServing(std::chrono::milliseconds timeout);

  // Step 10 to 13 of the start-up without the endpoint: opens the store,
  // builds the evaluator and the audit writer and loads the rules.
  [[nodiscard]] base::Status openStoreAndLoad();

  // The answer to the bytes of one connection (line feed included, at most
  // kReadLimitBytes), without its line feed.
  std::string answerFor(std::string_view raw);
  // The request's input may be moved out.
  std::string handleRequest(reqIn& req);
  std::string handleEval(reqIn& req);
  std::string handleCmd(const reqIn& req);
  std::pair<bool, std::string> isDegradedWithReason(std::string_view client) const;

  loadResult loadRulesIntoSidecar(bool initial);
  reloadBaseline readReloadBaseline();
  void stampReloadBaseline(const reloadBaseline& b);
  // The check at the start of an evaluation, gated to once per
  // kReloadCheckInterval; only while no reload watch runs.
  void maybeReload();
  // Looks at the store and reloads the rules when they changed.
  void checkForReload(int64_t now);
  // The serving daemon's reload watch: checkForReload every
  // kReloadCheckInterval until the daemon stops.
  void watchReload();
  // Reopens the store when its file was replaced or deleted; true when it did.
  bool followStore();
  // Both steps below, one after the other (tests drive them so).
  void drainPendingAudit();
  // The audit journal of an earlier run handed to the audit writer.
  void recoverAuditJournal();
  // The pending-audit file handed to the audit writer; a serving daemon runs
  // it beside its answers, and a stop ends it early (the rest is imported at
  // the next start).
  void importPendingAudit();
  void logQueueSaturation(int taken, int size);
  void watchParentServe();
  // Repeats the legacy link every kLegacyLinkInterval until the daemon stops.
  void watchLegacySymlink();

  // Control commands (control.cpp).
  std::string handleShutdownCmd(const reqIn& req);
  bool shutdownAuthenticated(const std::string& nonce);
  // A copy of the lease while it is held.
  std::optional<daemonOwnershipLease> ownerLease() const;

  int64_t nowNs() const { return base::UnixNanos(clock_->Now()); }
  // The rule-write protection setting, read again at most every
  // kReloadCheckInterval: reading it walks up the project's folders.
  bool ruleWriteEnforcement();

  // ---- the record ----
  Deps deps_;
  const base::TimeSource* clock_;
  std::string version_;
  std::string socketPath_;
  std::string pidPath_;
  std::string workspace_;
  std::string legacyPath_;  // evald.sock in the data home
  base::TimePoint startedAt_;
  std::shared_ptr<Evaluer> eval_;
  std::unique_ptr<Auditer> audit_;
  RuleLoader* loader_ = nullptr;  // eval_ when it loads rules
  std::unique_ptr<db::DB> database_;
  std::unique_ptr<ruleStore> rules_;  // over database_
  std::unique_ptr<Server> ln_;  // the listener and its connection pool
  mutable std::mutex ownerMu_;  // guards owner_: control commands read it beside the stop
  std::optional<daemonOwnershipLease> owner_;
  std::mutex admitMu_;
  bool shuttingDown_ = false;  // guarded by admitMu_
  waitGroup connWG_;
  std::atomic<uint64_t> evals_{0};
  std::atomic<uint64_t> blocked_{0};
  std::atomic<uint64_t> forced_{0};
  std::atomic<bool> stopOnce_{false};
  std::mutex reloadMu_;
  std::atomic<int64_t> reloadCheckAt_{0};
  // Set while the reload watch runs: evaluations then leave the store alone.
  std::atomic<bool> reloadWatched_{false};
  std::atomic<int64_t> dbDataVersion_{0};
  atomicText rulesFingerprint_;
  std::atomic<int64_t> lastReloadAttempt_{0};
  std::atomic<bool> reloadRetryPending_{false};
  degradedLatch degraded_;
  std::atomic<bool> hasLKG_{false};
  std::atomic<int64_t> transientRetryStartedAt_{0};
  std::atomic<int64_t> lastQueueWarnAt_{0};
  // The store's Generation the loaded rules came from.
  std::atomic<uint64_t> loadedGeneration_{0};
  std::atomic<int64_t> rulesLoaded_{0};
  std::atomic<int64_t> rulesEnabled_{0};
  std::atomic<int64_t> enforcementReadAt_{0};
  std::atomic<bool> enforcement_{true};

  // ---- evaluation statistics, session overlays, ask records ----
  // The verdict after the session's overlay rules (session_overlay.cpp).
  wire::EvalResult applySessionOverlay(const reqIn& req, std::string_view input,
                                       wire::EvalResult result);
  // Queues the settled ask row of an ask verdict (ask_record.cpp).
  void recordAskApproval(const reqIn& req, const wire::EvalResult& result, std::string_view input);
  // The "eval_observability" answer (metrics.h): latency histogram per
  // decision and outcomes per rule since the start.
  base::json::Json evalObservabilityJSON() const;
  // Audit rows kept in the pending-audit file, and rows lost (logged).
  AuditCounters auditCounters() const;
  // Counts one answered evaluation's latency and its rule's outcome.
  void observeEval(const wire::EvalResult& result);

  evalLatencyHistogram latencyHist_;
  ruleOutcomeCounter ruleOutcomes_;
  sessionOverlay sessionRules_{clock_};
  std::unique_ptr<askRecorder> asks_;  // over database_

  // ---- debug frames, root-cause packs and the debug resources ----
  // The trace of one evaluation (trace.cpp); empty while debug frames are off.
  evalTrace beginEvalTrace(std::string_view tool, std::string_view input) const;
  // Pushes the trace's frames into the ring at once and, for an error or an
  // enforcing decision, stores a root-cause pack.
  void finishEvalTrace(const evalTrace& trace, std::string_view decision);
  // The answer of a debug command with a URI (debug_resolver.cpp): always
  // one envelope, fresh, unchanged, stale or an error.
  std::string resolveDebugURI(const std::string& uri, std::string_view since,
                              std::string_view lens, std::optional<int64_t> limit);
  // A request line that may wait long (a desktop screenshot): served off
  // the serve threads.
  bool answerMayBlock(std::string_view raw) const;
  // The resources (debug_resources.cpp): each one URI's data.
  base::json::OrderedJson handleDaemonState() const;
  base::json::OrderedJson handleDaemonMetrics() const;
  [[nodiscard]] base::Result<base::json::OrderedJson> handleAuditRecent(
      const base::http::Query& q, std::optional<int64_t> limit);
  [[nodiscard]] base::Result<base::json::OrderedJson> handleAuditByID(const std::string& id);
  base::json::OrderedJson handleFramesRecent(const base::http::Query& q,
                                             std::optional<int64_t> limit);
  base::json::OrderedJson handleFramesForTrace(const std::string& traceID,
                                               const base::http::Query& q,
                                               std::optional<int64_t> limit);
  base::json::OrderedJson handleFrameByID(const std::string& traceID, const std::string& frameID);
  [[nodiscard]] base::Result<base::json::OrderedJson> handleRulesList(const base::http::Query& q);
  [[nodiscard]] base::Result<base::json::OrderedJson> handleRuleByID(const std::string& id);
  base::json::OrderedJson handleRcaCurrent() const;
  base::json::OrderedJson handleRcaByID(const std::string& id) const;
  base::json::OrderedJson handleNativeStats() const;
  // The companion desktop app's screenshot (desktop_capture.cpp).
  [[nodiscard]] base::Result<base::json::OrderedJson> resolveDesktopScreenshot(
      const base::http::Query& q);

  std::shared_ptr<debugframe::Ring> frames_ =
      std::make_shared<debugframe::Ring>(debugframe::kRingCapacity);
  // The daemon's ring, or the package's own when the record has none.
  debugframe::Ring& frameRing() const { return frames_ ? *frames_ : debugframe::DefaultRing(); }
  rcaStore rca_;
  debugCache debugCache_;

 private:
  [[nodiscard]] base::Status startup(bool* quiet);

  // Run and the stop sequence meet here.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopRequested_ = false;
  bool serving_ = false;
  bool runEnded_ = false;
  bool stopped_ = false;
  std::thread parentWatch_;
  // The legacy link is installed by the watch and removed by the stop
  // sequence; this keeps a late watch tick from putting it back.
  std::mutex legacyMu_;
  std::thread legacyWatch_;
  std::thread reloadWatch_;
  std::thread pendingImport_;
  std::atomic<bool> stopTimerStarted_{false};
  std::thread stopTimer_;  // the delayed stop of an accepted shutdown command
};

}  // namespace orv::daemon::detail
