// Waits for SIGINT and SIGTERM on a thread of its own (an Asio signal
// set) and runs a function once, on that thread, at the first of them.
// Destroying the waiter stops waiting. Thread-safe.
#pragma once

#include <functional>
#include <memory>

namespace orv::server {

class SignalWaiter {
 public:
  explicit SignalWaiter(std::function<void()> onSignal);
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;
  // Whether a signal arrived.
  bool began() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::server
