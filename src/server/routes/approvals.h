// The pending-approval family's fixed values, its pure helpers and the
// sweeper that forgets approvals nobody decided. The routes themselves are
// Router methods (routes/approvals.cpp). Pure functions are thread-safe;
// the sweeper runs on the service's timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/store.h"
#include "server/timers.h"

namespace orv::server {

inline constexpr size_t kMaxToolNameBytes = 256;
inline constexpr int64_t kDefaultWaitMs = 60000;
// The longest wait a poll is given: far beyond the age at which an approval
// is swept anyway, and small enough that its deadline never overflows the
// clock (which would end the poll at once).
inline constexpr int64_t kMaxWaitMs = 86'400'000;
inline constexpr std::chrono::milliseconds kPendingMaxAge{600000};
inline constexpr size_t kPendingKept = 100;
inline constexpr size_t kPendingListed = 10;
inline constexpr size_t kDecidedBySpanBytes = 64;
inline constexpr size_t kHistoryToolCallRunes = 4096;
inline constexpr std::chrono::seconds kPendingSweepInterval{60};

// The decided-by name: the characters that start below byte 64, without
// control characters, trimmed.
std::string approvalsSanitizeDecidedBy(std::string_view by);
// & < > " ' as HTML entities.
std::string approvalsHTMLEscape(std::string_view text);
// The deciding routes' HTML answer.
std::string approvalsConfirmFragment(std::string_view label, std::string_view tool,
                                     std::string_view colour, std::string_view suffix);
// A history row's tool-call text: at most 4 096 characters, then "…[truncated]".
std::string approvalsCapToolCall(std::string text);
// "block" → "deny" for the channel, anything else "allow"; and back.
std::string approvalsStoreDecision(std::string_view verdict);
std::string approvalsWireDecision(std::string_view decision);

// Every interval: approvals older than 10 minutes go (their waiting polls
// answer timeout), then channels older than 10 minutes whose approval is
// gone. Sends no event and touches no history row.
class PendingSweeper {
 public:
  PendingSweeper(Store& store, Timers* timers, std::chrono::milliseconds interval)
      : store_(store), timers_(timers), interval_(interval) {}
  ~PendingSweeper() { Stop(); }
  PendingSweeper(const PendingSweeper&) = delete;
  PendingSweeper& operator=(const PendingSweeper&) = delete;

  void Start();
  // No sweep runs after it returns (unless one already started). Idempotent.
  void Stop();

 private:
  void arm();

  Store& store_;
  Timers* timers_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;  // guards the fields below
  bool stopped_ = false;
  std::shared_ptr<TimerHandle> timer_;
};

}  // namespace orv::server
