/*
 * Runs the serve daemon watchdog and the process-wide lock around assurance passes. run calls tick
 * once per interval until stop fires; tick probes the daemon socket with a 250 ms timeout and,
 * when it is silent and no give-up or backoff deadline holds, runs one serialized pass, then
 * probes again and records the outcome. recordAlive ends an outage and clears the spawn-status
 * file; recordAttemptResult counts failures, sets the next eligible time or gives up and records
 * that in the same file.
 */
#include "cli/serve/watchdog.h"

#include <memory>
#include <ostream>
#include <thread>

#include "base/platform.h"
#include "base/stdstreams.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/serve/assure.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

constexpr std::chrono::milliseconds kWatchdogProbe{250};

// A function-local static, so the mutex exists from its first use on any thread.
std::mutex& spawnLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Waits for any running pass (start-up or watchdog) to end, then runs its own.
base::Status serveEnsureDaemonSerialized() {
  std::lock_guard lock(spawnLock());
  return serveEnsureDaemon();
}

serveDaemonWatchdog::Deps serveDaemonWatchdog::liveDeps() {
  return {
      .probe = [] { return !serveProbeDaemonSocket(kWatchdogProbe).empty(); },
      .ensure = serveEnsureDaemonSerialized,
      .now = [] { return Clock::now(); },
      .err = &base::Stderr(),
  };
}

serveDaemonWatchdog::serveDaemonWatchdog(Deps deps, Clock::duration interval)
    : deps_(std::move(deps)), interval_(interval) {}

void serveDaemonWatchdog::run() {
  while (!stop_.WaitFor(interval_)) tick();
}

void serveDaemonWatchdog::tick() {
  if (deps_.probe()) {
    recordAlive();
    return;
  }
  {
    std::lock_guard lock(mu_);
    // After giving up, no attempt runs until a probe sees the daemon alive and recordAlive resets
    // the state.
    if (gaveUp_ || deps_.now() < nextEligible_) return;
  }
  *deps_.err << "[serve] watchdog: paired daemon did not answer its liveness probe; attempting recovery\n"
             << std::flush;
  if (auto st = deps_.ensure(); !st) {
    *deps_.err << "[serve] watchdog: recovery attempt failed: " << st.error().message() << "\n"
               << std::flush;
  }
  recordAttemptResult(deps_.probe());
}

void serveDaemonWatchdog::recordAlive() {
  bool outageEnded = false;
  {
    std::lock_guard lock(mu_);
    // An outage counts as ended only if attempts were made or the watchdog gave up, so a steady
    // stream of healthy probes logs nothing.
    outageEnded = attempts_ > 0 || gaveUp_;
    attempts_ = 0;
    gaveUp_ = false;
    nextEligible_ = {};
  }
  if (!outageEnded) return;
  *deps_.err << "[serve] watchdog: paired daemon is alive again; recovery episode cleared\n" << std::flush;
  clearDaemonSpawnStatus();
}

void serveDaemonWatchdog::recordAttemptResult(bool alive) {
  if (alive) {
    recordAlive();
    *deps_.err << "[serve] watchdog: daemon recovered\n" << std::flush;
    return;
  }
  int n = 0;
  Clock::duration pause{};
  {
    std::lock_guard lock(mu_);
    n = ++attempts_;
    if (n < kWatchdogMaxAttempts) {
      // The 120 s cap is not reached with five attempts: attempt 4 gives 80 s, and attempt 5 gives
      // up instead of pausing.
      pause = std::min<Clock::duration>(kWatchdogFirstPause * (1 << (n - 1)), kWatchdogMaxPause);
      nextEligible_ = deps_.now() + pause;
    } else {
      gaveUp_ = true;
    }
  }
  if (n < kWatchdogMaxAttempts) {
    *deps_.err << fmt::format(
                      "[serve] watchdog: recovery attempt {}/{} did not bring the daemon up; retrying in {}\n",
                      n, kWatchdogMaxAttempts,
                      base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(pause)))
               << std::flush;
    return;
  }
  *deps_.err << fmt::format(
                    "[serve] watchdog: gave up after {} recovery attempts — the daemon is not coming up on "
                    "its own. Governance is currently OFF. Check the daemon log ({}), then run `orv "
                    "daemon` manually, or restart `orv serve`.\n",
                    n, config::DaemonLogPath())
             << std::flush;
  writeDaemonWatchdogGaveUp(n);
}

std::function<void()> serveStartDaemonWatchdog() {
  // A no-op stop function keeps callers the same whether or not a watchdog runs.
  if (base::Getenv("ORV_SERVE_DAEMON_WATCHDOG") == "0") return [] {};
  // The thread and the stop function each hold a reference, so the watchdog lives while either
  // does.
  auto w = std::make_shared<serveDaemonWatchdog>(serveDaemonWatchdog::liveDeps());
  std::thread([w] { w->run(); }).detach();
  return [w] { w->stop(); };
}

void writeDaemonWatchdogGaveUp(int64_t attempts) {
  // Starts from the existing record (or an empty one when it is missing or unreadable), so its pid
  // and spawn error stay.
  daemonSpawnStatus st = readDaemonSpawnStatus().value_or(daemonSpawnStatus{});
  st.attempted_at = base::FormatRFC3339(base::Now());
  st.log_path = config::DaemonLogPath();
  st.watchdog_gave_up = true;
  st.watchdog_attempts = attempts;
  writeDaemonSpawnStatus(st);
}

}  // namespace orv::cli
