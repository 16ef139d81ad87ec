// The daemon watchdog of `orv serve`: every 5 s it asks whether the
// workspace's daemon answers; when it does not, it runs a daemon assurance
// pass, then waits 10, 20, 40 and 80 s after the failed attempts of one
// outage, and gives up after the fifth (recorded in the spawn-status file)
// until a daemon is seen alive again. The process-wide spawn lock keeps
// the start-up pass and the watchdog's from spawning two daemons at once.
// A watchdog's own state is guarded by its mutex, never held during a
// probe or an attempt; tick runs on one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <mutex>

#include "base/error.h"
#include "base/oneshot.h"

namespace orv::cli {

inline constexpr int kWatchdogMaxAttempts = 5;
inline constexpr std::chrono::seconds kWatchdogInterval{5};
inline constexpr std::chrono::seconds kWatchdogFirstPause{10};
inline constexpr std::chrono::seconds kWatchdogMaxPause{120};

// One assurance pass (serveEnsureDaemon) under the process-wide spawn lock.
[[nodiscard]] base::Status serveEnsureDaemonSerialized();

class serveDaemonWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  // What the watchdog acts through; tests replace them.
  struct Deps {
    std::function<bool()> probe;           // a daemon answers
    std::function<base::Status()> ensure;  // one recovery attempt
    std::function<Clock::time_point()> now;
    std::ostream* err;                     // where its lines go
  };
  static Deps liveDeps();

  explicit serveDaemonWatchdog(Deps deps, Clock::duration interval = kWatchdogInterval);

  // Ticks once per interval (the first one interval after the call) until stop.
  void run();
  // Ends run; safe to repeat.
  void stop() { stop_.Fire(); }
  // One probe and, when due, one recovery attempt.
  void tick();
  void recordAlive();
  void recordAttemptResult(bool alive);

 private:
  Deps deps_;
  const Clock::duration interval_;
  base::OneShot stop_;
  std::mutex mu_;  // guards the fields below
  int attempts_ = 0;
  bool gaveUp_ = false;
  Clock::time_point nextEligible_{};
};

// Starts the watchdog on a thread of its own; the returned function stops
// it (harmless to call twice). ORV_SERVE_DAEMON_WATCHDOG "0" starts none.
std::function<void()> serveStartDaemonWatchdog();

// Rewrites the spawn-status record as given up after attempts, keeping the
// pid and spawn error it held.
void writeDaemonWatchdogGaveUp(int64_t attempts);

}  // namespace orv::cli
