// Keeps a running dashboard's web bundle current: one check at start, then
// one every interval (60 s), each bounded by its own 90 s deadline; a check
// that installed a newer bundle announces "spa-updated" with its version
// and digest, a failed one logs one line and leaves the bundle in use.
// Checks run one after another on the poller's own thread; ticks that fall
// due during a check are dropped. Stop may come from any thread any number
// of times and never waits: a running check finishes, then the task ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "spaota/spaota.h"

namespace orv::server {

inline constexpr std::chrono::seconds kSpaOTAInterval{60};
inline constexpr std::chrono::seconds kSpaOTACheckTimeout{90};

class spaOTAPoller {
 public:
  // Announces an event to the open pages (the hub may be absent: a no-op).
  using AnnounceFn = std::function<void(std::string_view name, const base::json::OrderedJson&)>;
  using ApplyFn = std::function<base::Result<spaota::ApplyResult>(base::TimePoint deadline)>;
  using LogFn = std::function<void(std::string_view line)>;

  // apply defaults to spaota::ApplyIfNewer, log to standard error.
  explicit spaOTAPoller(AnnounceFn announce, std::chrono::milliseconds interval = kSpaOTAInterval,
                        ApplyFn apply = nullptr, LogFn log = nullptr);
  // Stops the poller and drops the announcer: no event is sent after this,
  // even by a check still running.
  ~spaOTAPoller();
  spaOTAPoller(const spaOTAPoller&) = delete;
  spaOTAPoller& operator=(const spaOTAPoller&) = delete;

  // Starts the background task and returns at once (once only).
  void Start();
  // Raises the stop signal; later calls do nothing.
  void Stop();
  // Tests: whether the task has ended within limit.
  bool WaitEnded(std::chrono::milliseconds limit) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orv::server
