// Root-cause packs: a compact digest of one traced evaluation that failed or
// was enforced (severity, summary, ranked hypotheses, the last steps, next
// commands, where its inputs can be fetched, a content hash), kept at most
// kRcaPackMaxBytes of canonical JSON, and the store of the newest
// kRcaStoreCap packs. Composition is pure; the store has its own lock and
// hands out copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "debugframe/debugframe.h"

namespace orv::daemon::detail {

inline constexpr size_t kRcaPackMaxBytes = 3072;
inline constexpr size_t kRcaStoreCap = 100;
inline constexpr size_t kRcaTimelineMax = 16;

struct rcaHypothesis {
  std::string Cause;
  double Confidence = 0;
  std::vector<std::string> Evidence;
};

struct rcaTimelineItem {
  std::string Stage;
  std::string Tool;
  std::string RuleID;
  std::string Result;
  int64_t DurationNs = 0;
  std::string FrameID;
};

struct rcaStateRef {
  std::string URI;
  std::string Hash;
};

struct rcaPack {
  std::string ID;  // a fresh trace-style id, not the trace's
  int64_t TsMs = 0;
  std::string Severity;  // critical, high, medium or low
  std::string Summary;
  std::string TraceID;
  std::vector<rcaHypothesis> Hypothesis;
  std::vector<rcaTimelineItem> Timeline;
  std::vector<std::string> SuggestedNextActions;
  std::vector<rcaStateRef> StateSnapshot;
  std::string PackHash;  // FastHash of the pack with an empty hash and size 0
  int64_t ByteSize = 0;  // canonical JSON length with byte_size 0
};

// The pack's JSON record, keys in declared order.
base::json::OrderedJson rcaPackValue(const rcaPack& p);

class rcaStore {
 public:
  // Stores the pack; beyond kRcaStoreCap the oldest goes.
  void put(rcaPack pack);
  std::optional<rcaPack> latest() const;
  // The newest pack of that trace.
  std::optional<rcaPack> byTraceID(std::string_view traceID) const;
  std::optional<rcaPack> byID(std::string_view id) const;
  size_t count() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, rcaPack> packs_;
  std::deque<std::string> ordered_;  // oldest first
};

std::vector<rcaTimelineItem> rcaCompactTimeline(const std::vector<debugframe::Frame>& frames);
std::vector<rcaHypothesis> rcaBuildHypotheses(const std::vector<debugframe::Frame>& frames);
std::string rcaSummarize(const std::vector<debugframe::Frame>& frames);

// Composes a pack from one trace's frames (in order) and stores it; none
// (and nothing stored) when there are no frames.
std::optional<rcaPack> composeRcaPack(rcaStore& store, const std::vector<debugframe::Frame>& frames,
                                      std::string_view traceID,
                                      const std::vector<rcaStateRef>& extraRefs, int64_t nowMs);

}  // namespace orv::daemon::detail
