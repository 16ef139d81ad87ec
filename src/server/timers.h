// Delayed work on the dashboard service's own threads, for handlers that
// answer later (a long poll's time limit) and for periodic tasks, without
// holding a thread while they wait. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace orv::server {

class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // The function will not run (unless it already started). Safe to repeat.
  virtual void Cancel() = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs fn once after delay on a handler thread (so it may block briefly);
  // never runs once the service has stopped.
  virtual std::shared_ptr<TimerHandle> After(std::chrono::milliseconds delay,
                                             std::function<void()> fn) = 0;
};

}  // namespace orv::server
