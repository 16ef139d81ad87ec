/*
 * Builds a pack describing one trace from its debug frames and keeps recent packs in memory.
 * composeRcaPack derives the timeline, state references, summary, hypotheses and severity from the
 * frames. It then seals the pack with a hash of its canonical JSON, drops the oldest timeline
 * steps until the canonical size fits kRcaPackMaxBytes, and stores it. rcaStore pairs a map by ID
 * with an insertion-order queue under one mutex; the queue drives both eviction beyond
 * kRcaStoreCap and the newest-first searches.
 */
#include "daemon/internal/rca.h"

#include <nlohmann/json.hpp>

namespace orv::daemon::detail {

namespace {

using base::json::OrderedJson;
using debugframe::Frame;

constexpr std::string_view kNativeRulePrefix = "native-";

// An error frame counts here only when it carries error details, since the summary and hypothesis
// text read them; the severity count looks at Result alone.
bool isError(const Frame& f) { return f.Result == debugframe::kResultError && f.Error.has_value(); }

// The pack hash over the pack with an empty hash and size 0, then the
// canonical length of the pack carrying that hash (size still 0).
void seal(rcaPack& p) {
  // Clearing both first makes the hash independent of any earlier seal, so it can be checked by
  // blanking pack_hash and zeroing byte_size the same way.
  p.PackHash.clear();
  p.ByteSize = 0;
  p.PackHash = debugframe::FastHash(rcaPackValue(p));
  // Size stays 0 so canonicalSize measures the pack as hashed plus the hash; the real size is set
  // after trimming and lies outside the hash.
  p.ByteSize = 0;
}

size_t canonicalSize(const rcaPack& p) { return debugframe::CanonicalJSON(rcaPackValue(p)).size(); }

}  // namespace

// Key order is fixed by insertion into the ordered JSON, and an empty trace_id or rule_id is left
// out, so equal packs give the same canonical text and hash.
OrderedJson rcaPackValue(const rcaPack& p) {
  OrderedJson j = OrderedJson::object();
  j["id"] = p.ID;
  j["ts_ms"] = p.TsMs;
  j["severity"] = p.Severity;
  j["summary"] = p.Summary;
  if (!p.TraceID.empty()) j["trace_id"] = p.TraceID;
  OrderedJson hyps = OrderedJson::array();
  for (const auto& h : p.Hypothesis) {
    OrderedJson e = OrderedJson::object();
    e["cause"] = h.Cause;
    e["confidence"] = h.Confidence;
    e["evidence"] = OrderedJson::array();
    for (const auto& ev : h.Evidence) e["evidence"].push_back(ev);
    hyps.push_back(std::move(e));
  }
  j["hypothesis"] = std::move(hyps);
  OrderedJson timeline = OrderedJson::array();
  for (const auto& t : p.Timeline) {
    OrderedJson e = OrderedJson::object();
    e["stage"] = t.Stage;
    e["tool"] = t.Tool;
    if (!t.RuleID.empty()) e["rule_id"] = t.RuleID;
    e["result"] = t.Result;
    e["duration_ns"] = t.DurationNs;
    e["frame_id"] = t.FrameID;
    timeline.push_back(std::move(e));
  }
  j["timeline"] = std::move(timeline);
  j["suggested_next_actions"] = OrderedJson::array();
  for (const auto& a : p.SuggestedNextActions) j["suggested_next_actions"].push_back(a);
  OrderedJson refs = OrderedJson::array();
  for (const auto& r : p.StateSnapshot) refs.push_back(OrderedJson{{"uri", r.URI}, {"hash", r.Hash}});
  j["state_snapshot"] = std::move(refs);
  j["pack_hash"] = p.PackHash;
  j["byte_size"] = p.ByteSize;
  return j;
}

void rcaStore::put(rcaPack pack) {
  std::lock_guard l(mu_);
  // Room for one more than the cap, since an insert reaches cap + 1 entries before the oldest is
  // evicted.
  if (packs_.empty()) packs_.reserve(kRcaStoreCap + 1);
  const std::string id = pack.ID;
  packs_[id] = std::move(pack);
  ordered_.push_back(id);
  // Evicts in insertion order, oldest first, until no more than kRcaStoreCap ids are queued.
  while (ordered_.size() > kRcaStoreCap) {
    packs_.erase(ordered_.front());
    ordered_.pop_front();
  }
}

std::optional<rcaPack> rcaStore::latest() const {
  std::lock_guard l(mu_);
  // Walks the queue newest first, passing over ids that have no pack in the map.
  for (auto it = ordered_.rbegin(); it != ordered_.rend(); ++it) {
    auto p = packs_.find(*it);
    if (p != packs_.end()) return p->second;
  }
  return std::nullopt;
}

std::optional<rcaPack> rcaStore::byTraceID(std::string_view traceID) const {
  std::lock_guard l(mu_);
  for (auto it = ordered_.rbegin(); it != ordered_.rend(); ++it) {
    // Newest first, so of several packs for one trace the one put most recently is returned.
    auto p = packs_.find(*it);
    if (p != packs_.end() && p->second.TraceID == traceID) return p->second;
  }
  return std::nullopt;
}

std::optional<rcaPack> rcaStore::byID(std::string_view id) const {
  std::lock_guard l(mu_);
  // The key is copied into a std::string for the lookup; the result, like the other getters', is a
  // copy made under the lock.
  auto p = packs_.find(std::string(id));
  if (p == packs_.end()) return std::nullopt;
  return p->second;
}

size_t rcaStore::count() const {
  std::lock_guard l(mu_);
  return packs_.size();
}

std::vector<rcaTimelineItem> rcaCompactTimeline(const std::vector<Frame>& frames) {
  std::vector<rcaTimelineItem> out;
  // Keeps only the newest kRcaTimelineMax frames: with three frames over the limit, indexes 0 to 2
  // are skipped.
  const size_t from = frames.size() > kRcaTimelineMax ? frames.size() - kRcaTimelineMax : 0;
  for (size_t i = from; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    out.push_back({f.Stage, f.Tool, f.RuleID, f.Result, f.DurationNs(), f.FrameID});
  }
  return out;
}

std::string rcaSummarize(const std::vector<Frame>& frames) {
  // Priority is the oldest error frame, then the first decide frame that names a rule, then a
  // count such as "Trace t1 (4 frames)" using the first frame's trace ID.
  if (frames.empty()) return "Empty trace";
  for (const Frame& f : frames) {
    if (isError(f)) {
      return f.Error->Type + " in " + f.Stage + " for " + f.Tool + ": " + f.Error->Message;
    }
  }
  for (const Frame& f : frames) {
    // The frame's result is the step's outcome ("ok"), not the call's decision.
    if (f.Stage == debugframe::kStageDecide && !f.RuleID.empty()) {
      return f.Tool + " \u2192 " + f.Result + " via rule " + f.RuleID;
    }
  }
  return "Trace " + frames.front().TraceID + " (" + std::to_string(frames.size()) + " frames)";
}

std::vector<rcaHypothesis> rcaBuildHypotheses(const std::vector<Frame>& frames) {
  std::vector<rcaHypothesis> out;
  // Only the newest error frame yields a hypothesis, at confidence 0.75, with its frame, stage and
  // tool as evidence.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (!isError(*it)) continue;
    out.push_back({it->Error->Type + " at " + it->Stage + ": " + it->Error->Message, 0.75,
                   {"frame " + it->FrameID, "stage=" + it->Stage, "tool=" + it->Tool}});
    break;
  }
  // Only the newest decide frame is looked at.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->Stage != debugframe::kStageDecide) continue;
    if (it->RuleID.starts_with(kNativeRulePrefix)) {
      out.push_back({"Native guard fired: " + it->RuleID, 0.9,
                     {"rule=" + it->RuleID, "tool=" + it->Tool}});
    }
    break;
  }
  // The 0.2 fallback appears only when neither check added anything.
  if (out.empty()) out.push_back({"No structured error; review timeline for anomalies.", 0.2, {}});
  return out;
}

std::optional<rcaPack> composeRcaPack(rcaStore& store, const std::vector<Frame>& frames,
                                      std::string_view traceID,
                                      const std::vector<rcaStateRef>& extraRefs, int64_t nowMs) {
  // With no frames, nothing is stored and no pack is returned.
  if (frames.empty()) return std::nullopt;
  rcaPack p;
  p.Timeline = rcaCompactTimeline(frames);
  OrderedJson list = OrderedJson::array();
  for (const Frame& f : frames) list.push_back(debugframe::FrameValue(f));
  // The frames reference hashes all frames, not just the compacted timeline, so it still covers
  // steps trimmed below.
  p.StateSnapshot.push_back({"orv://frames/" + std::string(traceID), debugframe::FastHash(list)});
  p.StateSnapshot.push_back({"orv://daemon/state", ""});
  p.StateSnapshot.insert(p.StateSnapshot.end(), extraRefs.begin(), extraRefs.end());
  p.ID = debugframe::NewTraceID();
  int errors = 0;
  bool nativeDecide = false;
  // Counts by Result alone, and any decide frame with a native rule counts, not only the newest.
  // Two error frames give "high" and three give "critical"; with no errors, a native decide gives
  // "medium".
  for (const Frame& f : frames) {
    if (f.Result == debugframe::kResultError) ++errors;
    if (f.Stage == debugframe::kStageDecide && f.RuleID.starts_with(kNativeRulePrefix)) {
      nativeDecide = true;
    }
  }
  p.Severity = errors >= 3 ? "critical" : errors >= 1 ? "high" : nativeDecide ? "medium" : "low";
  p.TsMs = nowMs;
  p.Summary = rcaSummarize(frames);
  p.TraceID = traceID;
  p.Hypothesis = rcaBuildHypotheses(frames);
  p.SuggestedNextActions = {"./orv debug snapshot orv://frames/" + std::string(traceID),
                            "./orv debug snapshot orv://daemon/state"};
  seal(p);
  // Measured after sealing because the hash string itself adds to the canonical length.
  size_t size = canonicalSize(p);
  // Oldest steps go first; a pack too big even without a timeline keeps
  // its size.
  while (size > kRcaPackMaxBytes && !p.Timeline.empty()) {
    // Each removal changes the hashed content, so the pack is resealed and measured again.
    p.Timeline.erase(p.Timeline.begin());
    seal(p);
    size = canonicalSize(p);
  }
  // The recorded size is that of the pack with byte_size 0, so the text carrying the real number
  // may be a few bytes longer.
  p.ByteSize = int64_t(size);
  // The store keeps its own copy; the caller gets the same pack.
  store.put(p);
  return p;
}

}  // namespace orv::daemon::detail
