// Session rule overlays: the extra rules of one AI-client session, read from
// <data home>/session-rules/<session id>.rules and evaluated by an engine of
// their own. An overlay only tightens: its verdict replaces the workspace
// verdict when it is strictly stricter. The cache keeps at most
// kSessionOverlayCacheEntries sessions and looks at a session's file at most
// every kSessionOverlayRecheck. Thread-safe: one mutex serialises lookups
// (loads included); the evaluators it hands out are safe for concurrent use
// and stay valid while a caller holds them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.h"
#include "daemon/daemon.h"
#include "engine/rule_meta.h"

namespace orv::rules {
struct ParsedRule;
}
namespace orv::wire {
struct EvalResult;
}

namespace orv::daemon::detail {

inline constexpr size_t kSessionOverlayCacheEntries = 128;
inline constexpr std::chrono::milliseconds kSessionOverlayRecheck{200};
inline constexpr int64_t kSessionOverlayMaxBytes = 262144;

// block 4, ask 3, force 2, log and shadow 1, anything else 0.
int sessionDecisionStrictness(std::string_view decision);

// The overlay's verdict when it is strictly stricter than the base one (or
// there is no base verdict), else the base verdict.
wire::EvalResult combineSessionOverlay(std::optional<wire::EvalResult> base,
                                       wire::EvalResult overlay);

// Raw JSON of a rule text: none when empty, the text itself when it is
// JSON, else the text as a JSON string.
std::string sessionRawJSON(std::string_view text);
engine::RuleMeta sessionRuleMeta(const rules::ParsedRule& rule);

// An engine loaded with the enabled, non-ambient rules of the file at path
// (size from its metadata); nullptr, with one line on standard error, when
// the file is too large, unreadable or unparseable, and nullptr without a
// line when it holds no such rule.
std::shared_ptr<Evaluer> loadSessionOverlayEval(const std::string& path, int64_t size);

class sessionOverlay {
 public:
  explicit sessionOverlay(const base::TimeSource* clock) : clock_(clock) {}

  // The session's evaluator and the path of its file; nullptr and "" when
  // the id is not valid or the session has no usable overlay.
  std::pair<std::shared_ptr<Evaluer>, std::string> sessionOverlayFor(std::string_view sessionID);

  size_t sizeForTest() const {
    std::lock_guard l(mu_);
    return cache_.size();
  }

 private:
  struct entry {
    std::string path;
    base::TimePoint checkedAt;
    bool exists = false;
    int64_t mod = 0;
    int64_t size = 0;
    std::shared_ptr<Evaluer> eval;
  };
  // With the mutex held: removes the entry checked longest ago when the
  // cache is full.
  void evictLocked();

  const base::TimeSource* clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> cache_;
};

}  // namespace orv::daemon::detail
