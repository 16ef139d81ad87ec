// The trace of one evaluation while debug frames are on: time marks taken
// as the evaluation passes its steps, turned into chained frames once, just
// before the answer. Owned by the one connection task that evaluates; with
// the switch off it stays empty and every operation is one test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "debugframe/debugframe.h"

namespace orv::daemon::detail {

inline constexpr size_t kMaxEvalMarks = 8;

struct evalMark {
  std::string_view stage;  // one of debugframe's stage constants
  std::string_view result;
  int64_t ts = 0;  // Unix nanoseconds when the step ended
};

struct evalTrace {
  bool enabled = false;  // the switch was on when the trace began
  std::string traceID;
  std::string tool;
  std::string preview;  // masked preview of the raw input
  int64_t startNs = 0;
  size_t markCount = 0;
  std::array<evalMark, kMaxEvalMarks> marks{};
  std::string ruleID;  // the rule that decided the call
  std::optional<debugframe::FrameError> err;  // the first error met
  std::string_view errStage;
  const base::TimeSource* clock = nullptr;

  // Records the end of a step; beyond kMaxEvalMarks marks, nothing.
  void mark(std::string_view stage, std::string_view result);
  // The rule that decided the call, as far as the evaluation knows it.
  void rule(std::string_view id) {
    if (enabled) ruleID = id;
  }
  // The first error of the evaluation, met in stage.
  void fail(std::string_view stage, std::string_view type, std::string_view message);
  // One frame per mark, each spanning from the previous mark (the first
  // from the start), each the child of the one before.
  std::vector<debugframe::Frame> frames() const;
};

}  // namespace orv::daemon::detail
