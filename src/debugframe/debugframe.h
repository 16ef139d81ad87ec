// Debug frames: one timed step of one evaluation ("parse", "match", …), the
// identifiers of traces and frames, the canonical JSON text and the 128-bit
// content hash behind every snapshot hash, credential masking for previews,
// and a bounded ring of the newest frames. Knows nothing of the daemon, so
// other packages (the dashboard's notices and feeds) may mask with it too.
// Everything here is thread-safe; a Ring has its own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orv::debugframe {

// Stages and results of the steps this system times.
inline constexpr std::string_view kStageParse = "parse";
inline constexpr std::string_view kStageMatch = "match";
inline constexpr std::string_view kStageDecide = "decide";
inline constexpr std::string_view kStageAudit = "audit";
inline constexpr std::string_view kStageRespond = "respond";
inline constexpr std::string_view kResultOK = "ok";
inline constexpr std::string_view kResultSkip = "skip";
inline constexpr std::string_view kResultError = "error";

inline constexpr size_t kTraceIDLen = 26;
inline constexpr size_t kFrameIDLen = 16;
// Crockford's base 32: no I, L, O or U.
inline constexpr std::string_view kIDAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Previews keep this many code points, then "…".
inline constexpr size_t kPreviewMaxRunes = 160;
// Every ring of the system holds this many frames.
inline constexpr size_t kRingCapacity = 1024;
inline constexpr std::string_view kRedacted = "[REDACTED_SECRET]";

struct FrameError {
  std::string Type;  // a short error class such as "EvalError"
  std::string Message;
  std::string StackPreview;  // nothing in this system sets it

  bool operator==(const FrameError&) const = default;
};

struct Frame {
  std::string TraceID;
  std::string FrameID;
  std::string ParentFrameID;  // the frame before this one in its trace
  std::string Stage;
  std::string TsStartNs;  // Unix nanoseconds as decimal text
  std::string TsEndNs;
  std::string Tool;
  std::string RuleID;
  std::string FFIFn;
  std::string Result;
  std::optional<FrameError> Error;
  std::string SnapshotHash;  // ComputeFrameHash
  std::string InputPreview;
  std::string PayloadURI;

  // End minus start; 0 when a stamp is not a decimal number or the
  // difference does not fit.
  int64_t DurationNs() const;
  // The start in Unix milliseconds, rounded down; 0 when it does not parse.
  int64_t StartMs() const;

  bool operator==(const Frame&) const = default;
};

// The frame as its JSON record: trace_id, frame_id, parent_frame_id, stage,
// ts_start_ns, ts_end_ns, tool, rule_id, ffi_fn, result, error,
// snapshot_hash, input_preview, payload_uri; empty optional ones left out.
base::json::OrderedJson FrameValue(const Frame& f);
base::json::OrderedJson FrameErrorValue(const FrameError& e);

// The emission switch, off at start.
void SetEnabled(bool on);
bool Enabled();
// True when ORV_DEBUG_ENABLED is exactly "1".
bool EnabledFromEnv();

std::string NewTraceID();
std::string NewFrameID();

Frame MakeFrame(std::string_view traceID, std::string_view frameID, std::string_view parentFrameID,
                std::string_view stage, std::string_view tool, int64_t startNs, int64_t endNs,
                std::string_view ruleID, std::string_view ffiFn, std::string_view result,
                std::optional<FrameError> err, std::string_view inputPreview,
                std::string_view payloadURI);
// FastHash of what the frame did (stage, tool, rule, result, error,
// preview): neither its identifiers nor its times.
std::string ComputeFrameHash(const Frame& f);

// Compact JSON without HTML escaping: map keys sorted, record fields in
// their declared order. The same value always gives the same text.
std::string CanonicalJSON(const base::json::OrderedJson& v);
std::string CanonicalJSON(const base::json::Json& v);
// FNV-1a over the UTF-16 code units of the canonical text, two 64-bit lanes
// started from the halves of the FNV offset basis: 32 lower-case hex digits.
std::string FastHash(const base::json::OrderedJson& v);
std::string FastHash(const base::json::Json& v);
// The same over a canonical text already written.
std::string FastHashText(std::string_view canonical);

// A short, masked preview: a text as it is, another value as its JSON; at
// most kPreviewMaxRunes code points, then "…"; then MaskSecrets.
std::string SanitizePreview(std::string_view text);
std::string SanitizePreviewValue(const base::json::OrderedJson& v);
// Replaces API keys, access tokens and bearer credentials with
// "[REDACTED_SECRET]" ("Bearer [REDACTED_SECRET]" after "Bearer ").
std::string MaskSecrets(std::string_view text);
// The same patterns, keeping the word whenever the credential's match
// begins with "Bearer " and one ordinary space, whatever blanks follow.
std::string MaskSecretsKeepingBearer(std::string_view text);

// A fixed-capacity circular buffer of frames. Frames are copied in and out,
// so callers never share one with the ring; a full ring overwrites its
// oldest frame and counts it in Dropped.
class Ring {
 public:
  explicit Ring(size_t capacity);  // capacity > 0

  // Appends the frames in order under one lock hold.
  void PushAll(std::span<const Frame> frames);
  // The held frames of that trace (all when empty), oldest first; with
  // limit > 0 only the newest limit of them.
  std::vector<Frame> Get(std::string_view traceID, int limit) const;
  // Both identifiers must match.
  std::optional<Frame> GetByID(std::string_view traceID, std::string_view frameID) const;
  size_t Count() const;
  uint64_t Dropped() const;
  size_t Capacity() const { return buf_.size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Frame> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
  uint64_t dropped_ = 0;
};

// The ring of code that has none of its own.
Ring& DefaultRing();

namespace detail {
// The low 5 × width bits of v in kIDAlphabet, most significant digit first.
std::string encodeBase(uint64_t v, int width);
// Wall-clock Unix nanoseconds, strictly increasing within the process.
int64_t monotonicNs();
}  // namespace detail

}  // namespace orv::debugframe
