// A cancellation signal for work done on someone's behalf: a request's
// queries and outbound calls stop once the client that asked has gone.
// Whoever owns the reason cancels; the work polls cancelled() or registers
// a callback that wakes it. Cancelling is one-way and idempotent. Shared
// through a shared_ptr; every method is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/error.h"

namespace orv::base {

inline constexpr ErrorKind kCanceled{"context canceled"};

// The error work reports when it stopped because of its cancellation.
inline Error CanceledError() { return Error(kCanceled.name, &kCanceled); }

class Cancellation {
 public:
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Marks the work cancelled and runs each registered callback once, on
  // this thread. Callbacks run under the lock, so an Unsubscribe that
  // returns has also seen its callback finish; they must not block, and
  // must not subscribe or unsubscribe.
  void Cancel() {
    std::lock_guard lock(mu_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& [id, fn] : fns_) fn();
    fns_.clear();
  }

  // Runs fn when cancelled (at once, on this thread, when already). The
  // returned ticket removes it with Unsubscribe; 0 means it already ran.
  uint64_t Subscribe(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!cancelled_.load(std::memory_order_acquire)) {
        const uint64_t id = ++next_;
        fns_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }
  void Unsubscribe(uint64_t ticket) {
    std::lock_guard lock(mu_);
    fns_.erase(ticket);
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;  // guards the fields below
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> fns_;
};

}  // namespace orv::base
