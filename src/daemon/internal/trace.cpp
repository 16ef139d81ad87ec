/*
 * Builds debug frames for one evaluation. beginEvalTrace arms a trace only while debug frames are
 * on. mark and fail record step ends and the first error. finishEvalTrace turns the marks into
 * chained frames, pushes them to the frame ring, and composes an RCA pack for errors and for ask,
 * block or force decisions.
 */
#include "daemon/internal/trace.h"

#include "daemon/internal/daemon_impl.h"

namespace orv::daemon::detail {

void evalTrace::mark(std::string_view stage, std::string_view result) {
  // Marks past kMaxEvalMarks are dropped silently.
  if (!enabled || markCount >= kMaxEvalMarks) return;
  marks[markCount++] = {stage, result, base::UnixNanos(clock->Now())};
}

void evalTrace::fail(std::string_view stage, std::string_view type, std::string_view message) {
  // Later errors are ignored, so the trace keeps the first error and its stage.
  if (!enabled || err) return;
  err = debugframe::FrameError{std::string(type), std::string(message), ""};
  errStage = stage;
}

std::vector<debugframe::Frame> evalTrace::frames() const {
  std::vector<debugframe::Frame> out;
  if (!enabled || markCount == 0) return out;
  out.reserve(markCount);
  for (size_t i = 0; i < markCount; ++i) {
    const evalMark& m = marks[i];
    // Every mark whose stage equals the error's stage is shown as an error frame.
    const bool failed = err && m.stage == errStage;
    out.push_back(debugframe::MakeFrame(
        traceID, debugframe::NewFrameID(), i == 0 ? std::string_view() : out.back().FrameID,
        m.stage, tool, i == 0 ? startNs : marks[i - 1].ts, m.ts, ruleID, "",
        failed ? debugframe::kResultError : m.result, failed ? err : std::nullopt, preview, ""));
  }
  return out;
}

evalTrace Daemon::beginEvalTrace(std::string_view tool, std::string_view input) const {
  evalTrace t;
  if (!debugframe::Enabled()) return t;
  t.traceID = debugframe::NewTraceID();
  t.tool = tool;
  t.preview = debugframe::SanitizePreview(input);
  t.clock = clock_;
  t.startNs = nowNs();
  t.enabled = true;
  return t;
}

void Daemon::finishEvalTrace(const evalTrace& trace, std::string_view decision) {
  if (!trace.enabled) return;
  const std::vector<debugframe::Frame> frames = trace.frames();
  if (frames.empty()) return;
  frameRing().PushAll(frames);
  // Traces of other decisions go only to the frame ring.
  if (trace.err || decision == "ask" || decision == "block" || decision == "force") {
    (void)composeRcaPack(rca_, frames, trace.traceID, {}, base::UnixMillis(clock_->Now()));
  }
}

}  // namespace orv::daemon::detail
