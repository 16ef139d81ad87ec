// A one-shot signal: fired once, waited on by any number of threads. Later
// Fire calls change nothing. It stands where a closed channel would: a
// "ready" or "stop" event that every waiter sees. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orv::base {

class OneShot {
 public:
  void Fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }
  // True when the signal fired within d.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace orv::base
