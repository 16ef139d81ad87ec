// Stored evaluation trace frames (table debug_frames) and the filter of
// DB::QueryDebugFrames. Plain value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orv::db {

struct DebugFrameRow {
  std::string FrameID;
  std::string TraceID;
  std::optional<std::string> ParentFrameID;
  std::string Stage;
  std::string Tool;
  std::optional<std::string> RuleID;
  std::string TsStartNs;  // decimal Unix nanoseconds
  std::string TsEndNs;    // decimal Unix nanoseconds
  int64_t TimestampMs = 0;  // Unix milliseconds of the frame's start
  std::string Result;
  std::optional<std::string> ErrorJSON;  // {"type", "message"[, "stack_preview"]}
  std::optional<std::string> InputPreview;
  std::string SnapshotHash;

  bool operator==(const DebugFrameRow&) const = default;
};

// Limits of QueryDebugFrames: 0 or less gives the default, more is capped.
inline constexpr int kDebugFramesDefaultLimit = 128;
inline constexpr int kDebugFramesMaxLimit = 5000;

struct DebugFrameQuery {
  std::string TraceID;            // empty: any trace
  std::optional<int64_t> SinceMs;  // frames with timestamp_ms >= SinceMs
  int Limit = 0;
};

}  // namespace orv::db
