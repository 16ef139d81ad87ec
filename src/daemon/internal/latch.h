// The degraded latch: one flag and one reason that tell every answer whether
// the daemon evaluates with a trustworthy rule set. Flag and reason change
// together under one mutex; Get returns a consistent pair. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace orv::daemon::detail {

// The degraded reasons an answer can carry.
inline constexpr std::string_view kReasonRuleLoadFailed = "rule_load_failed";
inline constexpr std::string_view kReasonRuleLoadTransient = "rule_load_transient";
inline constexpr std::string_view kReasonZeroRules = "zero_rules";
inline constexpr std::string_view kReasonEvaluatorUnavailable = "evaluator_unavailable";
inline constexpr std::string_view kReasonSourceIncomplete = "source_incomplete";

class degradedLatch {
 public:
  // Sets the flag; clearing it clears the reason too.
  void Store(bool v) {
    std::lock_guard lock(mu_);
    value_ = v;
    if (!v) reason_.clear();
  }
  void StoreReason(bool v, std::string_view reason) {
    std::lock_guard lock(mu_);
    value_ = v;
    reason_ = std::string(reason);
  }
  std::pair<bool, std::string> Get() const {
    std::lock_guard lock(mu_);
    return {value_, reason_};
  }
  bool Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  bool value_ = false;
  std::string reason_;
};

}  // namespace orv::daemon::detail
