// Root-cause packs: severity, summary and hypotheses from a trace's frames,
// the timeline and its size bound, the pack hash, and the store of 100.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "daemon/internal/rca.h"
#include "debugframe/debugframe.h"

namespace orv::daemon::detail {
namespace {

using base::json::OrderedJson;
using debugframe::Frame;

// A static counter gives each frame a unique id across the whole test binary, and times n*100 and
// n*100+40. The third call thus gives "F3", 300 and 340, a duration of 40.
Frame Step(std::string_view stage, std::string_view result, std::string ruleID = "",
           std::optional<debugframe::FrameError> err = std::nullopt, std::string tool = "Bash") {
  static int n = 0;
  ++n;
  return debugframe::MakeFrame("TRACE", "F" + std::to_string(n), "", stage, tool, n * 100,
                               n * 100 + 40, ruleID, "", result, std::move(err), "{}", "");
}

const debugframe::FrameError kBoom{"EvalError", "boom", ""};

// Each case composes one pack from its frames. The table expects high severity for one error,
// critical for three, medium for a native- rule, and low otherwise.
TEST(RcaPack, SeveritySummaryAndHypotheses) {
  using debugframe::kResultError;
  using debugframe::kResultOK;
  using debugframe::kResultSkip;
  using debugframe::kStageDecide;
  using debugframe::kStageMatch;
  using debugframe::kStageParse;
  struct {
    std::string name;
    std::vector<Frame> frames;
    std::string severity, summary;
    std::vector<std::string> causes;
  } cases[] = {
      {"evaluator error",
       {Step(kStageParse, kResultOK), Step(kStageMatch, kResultError, "", kBoom),
        Step(kStageDecide, kResultOK)},
       "high",
       "EvalError in match for Bash: boom",
       {"EvalError at match: boom"}},
      {"block by an ordinary rule",
       {Step(kStageParse, kResultOK, "r1"), Step(kStageMatch, kResultOK, "r1"),
        Step(kStageDecide, kResultOK, "r1")},
       "low",
       "Bash \u2192 ok via rule r1",
       {"No structured error; review timeline for anomalies."}},
      {"native guard",
       {Step(kStageMatch, kResultSkip, "native-rm"), Step(kStageDecide, kResultOK, "native-rm")},
       "medium",
       "Bash \u2192 ok via rule native-rm",
       {"Native guard fired: native-rm"}},
      {"error before a native guard",
       {Step(kStageMatch, kResultError, "native-x", kBoom), Step(kStageDecide, kResultOK, "native-x")},
       "high",
       "EvalError in match for Bash: boom",
       {"EvalError at match: boom", "Native guard fired: native-x"}},
      {"three errors",
       {Step(kStageParse, kResultError, "", kBoom), Step(kStageMatch, kResultError, "", kBoom),
        Step(kStageDecide, kResultError)},
       "critical",
       "EvalError in parse for Bash: boom",
       {"EvalError at match: boom"}},
      {"nothing to say",
       {Step(kStageParse, kResultOK), Step(kStageMatch, kResultSkip)},
       "low",
       "Trace TRACE (2 frames)",
       {"No structured error; review timeline for anomalies."}},
  };
  for (const auto& c : cases) {
    // A fresh store per case, so each composition leaves exactly one pack.
    rcaStore store;
    auto p = composeRcaPack(store, c.frames, "TRACE", {}, 42);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->Severity, c.severity) << c.name;
    EXPECT_EQ(p->Summary, c.summary) << c.name;
    std::vector<std::string> causes;
    for (const auto& h : p->Hypothesis) causes.push_back(h.Cause);
    EXPECT_EQ(causes, c.causes) << c.name;
    EXPECT_EQ(store.count(), 1u);
  }

  rcaStore store;
  const std::vector<Frame> failed = {Step(kStageMatch, kResultError, "", kBoom)};
  const rcaPack p = *composeRcaPack(store, failed, "TRACE", {}, 42);
  // A single evaluator error gives confidence 0.75, with evidence naming the frame, the stage and
  // the tool.
  EXPECT_EQ(p.Hypothesis[0].Confidence, 0.75);
  EXPECT_EQ(p.Hypothesis[0].Evidence,
            (std::vector<std::string>{"frame " + failed[0].FrameID, "stage=match", "tool=Bash"}));
  const OrderedJson v = rcaPackValue(p);
  // The serialized hypothesis keeps key order cause, confidence, evidence.
  EXPECT_EQ(v["hypothesis"][0].dump(),
            R"({"cause":"EvalError at match: boom","confidence":0.75,"evidence":["frame )" +
                failed[0].FrameID + R"(","stage=match","tool=Bash"]})");
  // No frames gives no pack, and the store keeps its one pack.
  EXPECT_FALSE(composeRcaPack(store, {}, "TRACE", {}, 42));
  EXPECT_EQ(store.count(), 1u);
  // The no-error fallback hypothesis has an empty evidence array.
  const OrderedJson fallback = rcaPackValue(*composeRcaPack(store, {Step(kStageParse, kResultOK)}, "T", {}, 1));
  EXPECT_EQ(fallback["hypothesis"][0]["evidence"], OrderedJson::array());
}

// Twenty frames leave the last 16 in the timeline, so it starts at frames[4] (20-16). The snapshot
// holds the frames reference with the hash of the frame list, the daemon state with an empty hash,
// and then the passed references in order.
TEST(RcaPack, TimelineReferencesAndHash) {
  std::vector<Frame> frames;
  for (int i = 0; i < 20; ++i) frames.push_back(Step(debugframe::kStageMatch, debugframe::kResultOK));
  rcaStore store;
  const rcaPack p = *composeRcaPack(store, frames, "TRACE", {{"orv://x", "h"}}, 1234);
  ASSERT_EQ(p.Timeline.size(), 16u);
  EXPECT_EQ(p.Timeline.front().FrameID, frames[4].FrameID);
  EXPECT_EQ(p.Timeline.back().DurationNs, 40);
  // The pack id has the trace-id length but differs from the trace id.
  EXPECT_EQ(p.ID.size(), debugframe::kTraceIDLen);
  EXPECT_NE(p.ID, "TRACE");
  EXPECT_EQ(p.TsMs, 1234);

  OrderedJson list = OrderedJson::array();
  for (const auto& f : frames) list.push_back(debugframe::FrameValue(f));
  ASSERT_EQ(p.StateSnapshot.size(), 3u);
  EXPECT_EQ(p.StateSnapshot[0].URI, "orv://frames/TRACE");
  EXPECT_EQ(p.StateSnapshot[0].Hash, debugframe::FastHash(list));
  EXPECT_EQ(p.StateSnapshot[1].URI, "orv://daemon/state");
  EXPECT_EQ(p.StateSnapshot[1].Hash, "");
  EXPECT_EQ(p.StateSnapshot[2].URI, "orv://x");
  EXPECT_EQ(p.SuggestedNextActions,
            (std::vector<std::string>{"./orv debug snapshot orv://frames/TRACE",
                                      "./orv debug snapshot orv://daemon/state"}));

  // The hash covers everything but itself and the size (both zeroed first).
  rcaPack unsealed = p;
  unsealed.PackHash.clear();
  unsealed.ByteSize = 0;
  EXPECT_EQ(p.PackHash, debugframe::FastHash(rcaPackValue(unsealed)));
  rcaPack sized = p;
  sized.ByteSize = 0;
  // ByteSize is the canonical JSON length of the pack with ByteSize itself zeroed.
  EXPECT_EQ(size_t(p.ByteSize), debugframe::CanonicalJSON(rcaPackValue(sized)).size());
  unsealed.Summary += ".";
  // Changing any other field, even by one character of the summary, changes the hash.
  EXPECT_NE(p.PackHash, debugframe::FastHash(rcaPackValue(unsealed)));
}

// Sixteen frames with 300-character tool names exceed kRcaPackMaxBytes. Timeline steps are dropped
// from the oldest end until the pack fits, and the newest step stays.
TEST(RcaPack, SizeBoundDropsTheOldestSteps) {
  std::vector<Frame> frames;
  for (int i = 0; i < 16; ++i) {
    frames.push_back(Step(debugframe::kStageMatch, debugframe::kResultOK, "", std::nullopt,
                          std::string(300, 'a' + char(i))));
  }
  rcaStore store;
  const rcaPack p = *composeRcaPack(store, frames, "TRACE", {}, 1);
  EXPECT_LE(p.ByteSize, int64_t(kRcaPackMaxBytes));
  ASSERT_LT(p.Timeline.size(), 16u);
  ASSERT_FALSE(p.Timeline.empty());
  EXPECT_EQ(p.Timeline.back().FrameID, frames.back().FrameID);
  rcaPack unsealed = p;
  unsealed.PackHash.clear();
  unsealed.ByteSize = 0;
  // The hash is computed again after trimming, so it covers the trimmed timeline.
  EXPECT_EQ(p.PackHash, debugframe::FastHash(rcaPackValue(unsealed)));

  // Too big even without a timeline: kept, with its real size.
  const std::vector<Frame> huge = {Step(debugframe::kStageMatch, debugframe::kResultError, "",
                                        debugframe::FrameError{"EvalError", std::string(4000, 'm'), ""})};
  const rcaPack big = *composeRcaPack(store, huge, "TRACE", {}, 1);
  EXPECT_TRUE(big.Timeline.empty());
  EXPECT_GT(big.ByteSize, int64_t(kRcaPackMaxBytes));
  // The oversize pack is still stored, after the trimmed one.
  EXPECT_EQ(store.count(), 2u);
}

// Putting 101 packs evicts only the oldest, P0. latest and byTraceID return the newest match, and
// a trace id must match in full, so "od" finds nothing.
TEST(RcaStore, KeepsTheNewestHundred) {
  rcaStore store;
  EXPECT_FALSE(store.latest());
  std::vector<std::string> ids;
  for (int i = 0; i < 101; ++i) {
    rcaPack p;
    p.ID = "P" + std::to_string(i);
    p.TraceID = i % 2 ? "odd" : "even";
    ids.push_back(p.ID);
    store.put(p);
  }
  EXPECT_EQ(store.count(), 100u);
  EXPECT_FALSE(store.byID("P0"));
  EXPECT_TRUE(store.byID("P1"));
  EXPECT_EQ(store.latest()->ID, "P100");
  EXPECT_EQ(store.byTraceID("odd")->ID, "P99");
  EXPECT_EQ(store.byTraceID("even")->ID, "P100");
  EXPECT_FALSE(store.byTraceID("od"));
}

}  // namespace
}  // namespace orv::daemon::detail
