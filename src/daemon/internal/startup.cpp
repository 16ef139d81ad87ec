// The daemon's life: the ordered start-up, serving, and the stop sequence.
// Start-up is a list of small steps in a fixed order; from the lease on,
// the stop sequence runs whenever Run ends, and it is the one place that
// withdraws the endpoint, drains the connections and closes the store.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "config/paths.h"
#include "daemon/internal/ask_record.h"
#include "daemon/internal/audit_writer.h"
#include "daemon/internal/daemon_impl.h"
#include "daemon/internal/endpoint.h"
#include "daemon/internal/log.h"
#include "daemon/internal/server.h"
#include "db/db.h"
#include "resourcelimit/resourcelimit.h"

namespace orv::daemon::detail {

namespace {

// One accepting thread per processor the daemon may run on at once (all of
// them unless a CPU limit is in force), at least two. The kernel wakes one
// accepting thread per connection, so the idle ones cost nothing, and as
// many calls as processors are answered at once (measured: 8 clients on 8
// CPUs made a third more calls a second with 8 threads than with 4).
int serveThreads(int configured) {
  if (configured > 0) return std::min(configured, kAdmissionSlots);
  return std::clamp(resourcelimit::Parallelism(), 2, kAdmissionSlots);
}

// The saved limits, in force for this process from now on.
void applyResourceLimits() {
  const resourcelimit::Config cfg = resourcelimit::Load();
  const resourcelimit::Applied applied = resourcelimit::Apply(cfg);
  if (cfg.MemoryLimitMB <= 0 && cfg.CPUPercent <= 0) return;
  logf("daemon: resource limits: memory {} MB (soft target for the memory reclaimer), "
       "cpu {}% → {} threads in parallel of {} CPUs",
       applied.MemoryLimitMB, applied.CPUPercent, applied.EffectiveGOMAXPROCS, applied.NumCPU);
}

// The first line of the dashboard service's PID file as a live process id,
// else 0.
int64_t liveServePIDFromFile() {
  auto text = base::ReadFile(config::ServePidPath());
  if (!text) return 0;
  const std::string_view trimmed = base::TrimSpace(*text);
  const std::string_view first = base::TrimSpace(trimmed.substr(0, trimmed.find('\n')));
  int64_t pid = 0;
  if (!base::ParseInt(first, &pid) || pid <= 0) return 0;
  return base::ProcessAlive(int(pid)) ? pid : 0;
}

}  // namespace

Daemon::Daemon(Deps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? deps_.clock : &base::SystemClock()),
      version_(deps_.version) {}

Daemon::~Daemon() {
  if (parentWatch_.joinable() || legacyWatch_.joinable() || reloadWatch_.joinable()) requestStop();
  if (parentWatch_.joinable()) parentWatch_.join();
  if (legacyWatch_.joinable()) legacyWatch_.join();
  if (reloadWatch_.joinable()) reloadWatch_.join();
  if (pendingImport_.joinable()) pendingImport_.join();
  if (stopTimer_.joinable()) stopTimer_.join();
  // Without a stop sequence (tests), the writers still finish before the
  // store they write to goes.
  if (audit_) audit_->Shutdown();
  if (asks_) asks_->Shutdown();
}

std::optional<daemonOwnershipLease> Daemon::ownerLease() const {
  std::lock_guard l(ownerMu_);
  return owner_;
}

void Daemon::requestStop() {
  std::lock_guard l(stopMu_);
  stopRequested_ = true;
  stopCv_.notify_all();
}

bool Daemon::waitServing(std::chrono::milliseconds timeout) {
  std::unique_lock l(stopMu_);
  stopCv_.wait_for(l, timeout, [&] { return serving_ || runEnded_; });
  return serving_ && !runEnded_;
}

base::Status Daemon::openStoreAndLoad() {
  // Step 10: the store.
  auto database = db::Open(config::DBPath());
  if (!database) return base::FailWrap(database.error(), "daemon: open db");
  database_ = std::move(*database);
  rules_ = storeRules(database_.get());
  // Step 11: the evaluator, which is also the rule loader.
  if (deps_.new_evaluator) eval_ = deps_.new_evaluator();
  loader_ = dynamic_cast<RuleLoader*>(eval_.get());
  logf("daemon: evaluator: {}", eval_ ? "in-process evaluation engine" : "none (every answer degraded)");
  // Step 12: the audit writer.
  // The journal lives beside the socket, whose lease keeps it this daemon's.
  audit_ = deps_.new_auditer
               ? deps_.new_auditer(database_.get())
               : newInprocAuditWriter(database_.get(),
                                      socketPath_.empty() ? "" : auditJournalPath(socketPath_));
  asks_ = std::make_unique<askRecorder>(database_.get());
  // Step 13: the first load; a failure leaves the daemon serving, degraded.
  // The baseline is read before the rules are listed (see maybeReload).
  const reloadBaseline baseline = readReloadBaseline();
  if (loadRulesIntoSidecar(/*initial=*/true) == loadResult::kTransient) {
    reloadRetryPending_.store(true);
    lastReloadAttempt_.store(nowNs());
  } else {
    reloadRetryPending_.store(false);
  }
  stampReloadBaseline(baseline);
  return base::Ok();
}

// Steps 2 to 20. *quiet tells that start-up ended on purpose without serving.
base::Status Daemon::startup(bool* quiet) {
  *quiet = false;
  // Step 2: the record.
  socketPath_ = config::DaemonSocketPath();
  pidPath_ = config::DaemonPIDPath();
  workspace_ = config::WorkspaceHash();
  legacyPath_ = config::Path("evald.sock");
  startedAt_ = clock_->Now();
  ORV_RETURN_IF_ERROR(config::CheckSocketPath(socketPath_));

  // Step 3: the folders.
  if (auto st = base::MkdirAll(base::DirName(socketPath_), 0755); !st) {
    return base::FailWrap(st.error(), "daemon: mkdir run dir");
  }
  if (auto st = base::MkdirAll(base::DirName(pidPath_), 0755); !st) {
    return base::FailWrap(st.error(), "daemon: mkdir pid dir");
  }

  // Step 4: the endpoint ownership lease, before any endpoint file is touched.
  auto lease = acquireDaemonOwnership(socketPath_, workspace_);
  if (!lease) {
    // The winner of a race for the lease may not listen yet.
    if (socketAnswersWithin(socketPath_, kOwnedDaemonProbe)) {
      logf("daemon: an owned daemon is already listening; exiting");
      *quiet = true;
      stopOnce_.store(true);  // nothing of ours to withdraw
      return base::Ok();
    }
    return base::FailWrap(lease.error(), "daemon: endpoint ownership unavailable");
  }
  {
    std::lock_guard l(ownerMu_);
    owner_ = std::move(*lease);
  }

  // Step 5.
  applyResourceLimits();
  // Step 6.
  if (socketAlreadyLiveAt(socketPath_)) {
    logf("daemon: a daemon is already listening; exiting");
    *quiet = true;
    return base::Ok();
  }
  // Step 7: a live or unprovable PID record is never taken over.
  switch (pidFileDaemonStatus(pidPath_, workspace_)) {
    case daemonPIDStatus::kLive:
      logf("daemon: workspace daemon process is live but its endpoint is not yet reachable; "
           "refusing takeover");
      *quiet = true;
      return base::Ok();
    case daemonPIDStatus::kUnknown:
      logf("daemon: daemon PID identity is incomplete while its endpoint is unreachable; "
           "refusing takeover");
      *quiet = true;
      return base::Ok();
    case daemonPIDStatus::kStale:
      break;
  }
  // Steps 8 and 9: a dead daemon's files go. So does a socket file nothing
  // listens on although no PID record names its daemon (one whose record
  // was removed under it leaves its socket at its stop, unable to prove it
  // its own): listening there would fail at every start from then on.
  auto exists = regularPathExists(pidPath_);
  if (!exists) return base::FailWrap(exists.error(), "daemon: inspect PID record");
  if (*exists || owner_->recoveredStaleOwner || socketFileUnanswered(socketPath_)) {
    if (auto st = cleanupStaleEndpoint(socketPath_, pidPath_, workspace_, owner_); !st) {
      return base::FailWrap(st.error(), "daemon: ownership-bound stale cleanup");
    }
  }

  // What a daemon killed in its start-up or stop left beside the endpoint:
  // a half-published PID record, a lease candidate it never renamed, a
  // lease it was releasing, a legacy link it never renamed into place.
  if (verify(owner_)) {
    const base::TimePoint now = base::SystemClock().Now();
    sweepStalePIDTemporaries(pidPath_, now);
    sweepStaleOwnershipCandidates(owner_->path, owner_->record.Nonce, now);
    sweepStaleLegacyLinkTemporaries(legacyPath_);
  }

  // Steps 10 to 13.
  ORV_RETURN_IF_ERROR(openStoreAndLoad());

  // Step 14: signals, before the socket exists.
  ln_ = std::make_unique<Server>(*this);
  if (deps_.handle_signals) ln_->WatchSignals();

  // Step 15: listen, owner-only.
  if (auto st = ln_->Listen(socketPath_); !st) {
    return base::Fail(base::Wrap(st.error(), fmt::format("daemon: listen {}", socketPath_)));
  }
  // Step 16: the PID record is mandatory.
  if (auto st = writePidFile(pidPath_, version_, owner_); !st) {
    ln_->CloseListener();
    (void)cleanupUnpublishedEndpoint(socketPath_, pidPath_, owner_, !ln_->Listening());
    return base::FailWrap(st.error(), "daemon: mandatory PID publication");
  }
  // Step 17: the legacy socket path leads here too.
  installLegacySymlink(legacyPath_, socketPath_);
  // Step 18: the spawn marker.
  ::unlink((socketPath_ + ".starting").c_str());
  // Step 19.
  (void)database_->RunDeferredMigrations();
  // Step 20: the journal now; the pending-audit file beside the answers,
  // once serving (a large one would hold up the first answer for seconds).
  recoverAuditJournal();
  return base::Ok();
}

base::Status Daemon::Run() {
  // A client that hangs up before its answer must not end the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  std::jthread beside;
  if (deps_.beside_startup) beside = std::jthread(deps_.beside_startup);
  // Step 1: the debug-frame switch.
  debugframe::SetEnabled(debugframe::EnabledFromEnv());
  if (debugframe::Enabled()) {
    logf("daemon: ORV_DEBUG_ENABLED=1 — emitting debug frames (orv debug follow)");
  }
  bool quiet = false;
  base::Status st = startup(&quiet);
  if (!st || quiet) {
    shutdown();
    std::lock_guard l(stopMu_);
    runEnded_ = true;
    stopCv_.notify_all();
    return st;
  }

  // Step 21: the signal waiter and the accept loop run on the serve
  // threads; the parent watch has its own.
  ln_->Start(serveThreads(deps_.serve_threads));
  parentWatch_ = std::thread([this] { watchParentServe(); });
  legacyWatch_ = std::thread([this] { watchLegacySymlink(); });
  if (rules_ && loader_) {
    reloadWatched_.store(true);
    reloadWatch_ = std::thread([this] { watchReload(); });
  }
  pendingImport_ = std::thread([this] { importPendingAudit(); });
  // Step 22.
  logf("daemon: listening on {} (ws={})", socketPath_, workspace_);

  // Step 23: serve until something asks to stop.
  {
    std::unique_lock l(stopMu_);
    serving_ = true;
    stopCv_.notify_all();
    stopCv_.wait(l, [&] { return stopRequested_ || stopOnce_.load(); });
  }
  // Step 24: run the stop sequence, or wait for the one already running.
  shutdown();
  {
    std::unique_lock l(stopMu_);
    stopCv_.wait(l, [&] { return stopped_; });
    runEnded_ = true;
    stopCv_.notify_all();
  }
  return base::Ok();
}

void Daemon::shutdown() {
  // Step 1.
  if (stopOnce_.exchange(true)) return;
  {
    std::lock_guard l(stopMu_);
    stopCv_.notify_all();  // Run and the parent watch see the stopping flag
  }
  // Step 2: no new connections.
  if (ln_) ln_->CloseListener();
  // Step 3: withdraw the endpoint files this daemon still owns.
  const std::optional<daemonOwnershipLease> lease = ownerLease();
  if (verify(lease)) {
    auto rec = readDaemonPIDRecord(pidPath_);
    if (rec && rec->PID == getpid() && rec->Nonce == lease->record.Nonce) {
      ::unlink(socketPath_.c_str());
      if (verify(lease)) ::unlink(pidPath_.c_str());
    }
    {
      std::lock_guard l(legacyMu_);
      if (legacySymlinkPointsAt(legacyPath_, socketPath_) && verify(lease)) {
        ::unlink(legacyPath_.c_str());
      }
    }
    (void)release(*lease);
  }
  {
    std::lock_guard l(ownerMu_);
    owner_.reset();
  }
  // Steps 4 and 5: admitted connections are answered, no more are admitted.
  {
    std::lock_guard l(admitMu_);
    shuttingDown_ = true;
  }
  connWG_.Wait();
  if (ln_) ln_->Stop();
  for (std::thread* t : {&parentWatch_, &legacyWatch_, &reloadWatch_, &pendingImport_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
  // Step 6: evaluator, audit writer (it writes what it holds), store.
  if (eval_) eval_->Shutdown();
  if (audit_) audit_->Shutdown();
  if (asks_) asks_->Shutdown();
  if (database_) (void)database_->Close();
  std::lock_guard l(stopMu_);
  stopped_ = true;
  stopCv_.notify_all();
}

void Daemon::watchParentServe() {
  if (base::Getenv("ORV_MAS") != "1") return;
  int64_t parent = 0;
  // The variable's text must outlive the view that trims it.
  const std::string env = base::Getenv("ORV_SERVE_PID");
  const std::string_view raw = base::TrimSpace(env);
  if (raw.empty() || !base::ParseInt(raw, &parent) || parent <= 0) return;
  std::unique_lock l(stopMu_);
  while (true) {
    if (stopCv_.wait_for(l, kParentWatchInterval,
                         [&] { return stopRequested_ || stopOnce_.load(); })) {
      return;
    }
    l.unlock();
    const bool alive = base::ProcessAlive(int(parent)) || liveServePIDFromFile() > 0;
    l.lock();
    if (!alive) {
      logf("daemon: parent orv serve gone (MAS) — shutting down (App Review 2.4.5(iii))");
      stopRequested_ = true;
      stopCv_.notify_all();
      return;
    }
  }
}

void Daemon::watchLegacySymlink() {
  std::unique_lock l(stopMu_);
  while (true) {
    if (stopCv_.wait_for(l, kLegacyLinkInterval, [&] { return stopRequested_ || stopOnce_.load(); })) {
      return;
    }
    l.unlock();
    {
      std::lock_guard legacy(legacyMu_);
      if (!stopOnce_.load()) installLegacySymlink(legacyPath_, socketPath_);
    }
    l.lock();
  }
}

}  // namespace orv::daemon::detail
