// Frames, identifiers, the canonical text and its hash.
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "debugframe/debugframe.h"

namespace orv::debugframe {

namespace {

std::atomic<bool> gEnabled{false};
std::atomic<int64_t> gLastNs{0};

constexpr uint64_t kFNVPrime = 0x100000001B3ULL;
constexpr uint64_t kLaneA = 0x00000000CBF29CE4ULL;  // high half of the FNV offset basis
constexpr uint64_t kLaneB = 0x0000000084222325ULL;  // low half

const base::json::WriteOptions& canonicalOptions() {
  static const base::json::WriteOptions opts{.escape_html = false};
  return opts;
}

// Secure random bytes fetched kRandomPoolBytes at a time: one call to the
// source serves 64 identifiers, which is what keeps an evaluation's six
// identifiers cheap. Each thread has its own pool; a forked child starts
// with an empty one, so parent and child never hand out the same bytes.
constexpr size_t kRandomPoolBytes = 512;
struct randomPool {
  std::array<unsigned char, kRandomPoolBytes> buf{};
  size_t pos = kRandomPoolBytes;
};
thread_local randomPool tPool;

void emptyPoolAfterFork() { tPool.pos = kRandomPoolBytes; }

bool nextRandom64(uint64_t* out) {
  static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, emptyPoolAfterFork) == 0; }();
  (void)registered;
  if (tPool.pos + 8 > kRandomPoolBytes) {
    std::optional<std::string> b = base::TryRandomBytes(kRandomPoolBytes);
    if (!b || b->size() != kRandomPoolBytes) return false;
    std::memcpy(tPool.buf.data(), b->data(), kRandomPoolBytes);
    tPool.pos = 0;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | tPool.buf[tPool.pos + i];
  // Bytes handed out are never handed out again.
  std::memset(tPool.buf.data() + tPool.pos, 0, 8);
  tPool.pos += 8;
  *out = v;
  return true;
}

// 8 random bytes read big-endian, the low n bits kept; the monotonic
// counter when the source fails (callers keep only the digits they need).
uint64_t randomBits(int n) {
  uint64_t v = 0;
  if (!nextRandom64(&v)) return uint64_t(detail::monotonicNs());
  if (n < 64) v &= (uint64_t(1) << n) - 1;
  return v;
}

// A decimal integer of any length: an optional sign and at least one digit.
// Values beyond 128 bits are reported as not fitting (*fits false).
bool parseDecimal(std::string_view s, __int128* out, bool* fits) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  *fits = s.size() <= 38;
  if (!*fits) return true;
  __int128 v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  *out = neg ? -v : v;
  return true;
}

bool fitsInt64(__int128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

// FNV-1a over UTF-16 code units, fed piece by piece.
class fnvLanes {
 public:
  void feed(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        unit(c);
        ++i;
        continue;
      }
      // Invalid bytes decode as U+FFFD; code points above U+FFFF are
      // surrogate pairs.
      const base::DecodedRune r = base::DecodeRune(text, i);
      i += r.size == 0 ? 1 : r.size;
      if (r.rune > 0xFFFF) {
        const uint32_t v = uint32_t(r.rune) - 0x10000;
        unit(0xD800 + (v >> 10));
        unit(0xDC00 + (v & 0x3FF));
      } else {
        unit(r.rune);
      }
    }
  }
  // A JSON string as the canonical writer quotes it. Printable ASCII needs
  // only its quotes and backslashes escaped, so the common case is hashed
  // without writing anything.
  void feedQuoted(std::string_view s) {
    for (unsigned char c : s) {
      if (c < 0x20 || c >= 0x80) {
        std::string quoted;
        base::json::AppendQuoted(quoted, s, canonicalOptions());
        feed(quoted);
        return;
      }
    }
    unit('"');
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') unit('\\');
      unit(c);
    }
    unit('"');
  }
  // "null" for an empty text, else the quoted text.
  void feedOptional(std::string_view s) {
    if (s.empty()) {
      feed("null");
    } else {
      feedQuoted(s);
    }
  }
  std::string hex() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
      out[size_t(15 - i)] = kHex[(a_ >> (4 * i)) & 0xF];
      out[size_t(31 - i)] = kHex[(b_ >> (4 * i)) & 0xF];
    }
    return out;
  }

 private:
  void unit(uint64_t c) {
    a_ = (a_ ^ c) * kFNVPrime;
    b_ = (b_ ^ c) * kFNVPrime;
  }
  uint64_t a_ = kLaneA;
  uint64_t b_ = kLaneB;
};

}  // namespace

namespace detail {

std::string encodeBase(uint64_t v, int width) {
  std::string s(size_t(width), '0');
  for (int i = width - 1; i >= 0; --i) {
    s[size_t(i)] = kIDAlphabet[v & 31];
    v >>= 5;
  }
  return s;
}

int64_t monotonicNs() {
  int64_t last = gLastNs.load();
  while (true) {
    const int64_t now = base::UnixNanos(base::Now());
    const int64_t next = now > last ? now : last + 1;
    if (gLastNs.compare_exchange_weak(last, next)) return next;
  }
}

}  // namespace detail

void SetEnabled(bool on) { gEnabled.store(on); }
bool Enabled() { return gEnabled.load(std::memory_order_relaxed); }
bool EnabledFromEnv() { return base::Getenv("ORV_DEBUG_ENABLED") == "1"; }

std::string NewTraceID() {
  std::string id = detail::encodeBase(uint64_t(base::UnixMillis(base::Now())), 10);
  id += detail::encodeBase(uint64_t(detail::monotonicNs()) & 0x3FFFFFFF, 6);
  id += detail::encodeBase(randomBits(50), 10);
  return id;
}

std::string NewFrameID() {
  std::string id = detail::encodeBase(uint64_t(detail::monotonicNs()) & 0x3FFFFFFF, 6);
  id += detail::encodeBase(randomBits(50), 10);
  return id;
}

int64_t Frame::DurationNs() const {
  __int128 start = 0, end = 0;
  bool startFits = false, endFits = false;
  if (!parseDecimal(TsStartNs, &start, &startFits) || !parseDecimal(TsEndNs, &end, &endFits)) {
    return 0;
  }
  if (!startFits || !endFits) return 0;
  const __int128 d = end - start;
  return fitsInt64(d) ? int64_t(d) : 0;
}

int64_t Frame::StartMs() const {
  __int128 start = 0;
  bool fits = false;
  if (!parseDecimal(TsStartNs, &start, &fits) || !fits) return 0;
  // Rounding down, also for stamps before 1970.
  __int128 ms = start / 1'000'000;
  if (start % 1'000'000 != 0 && start < 0) --ms;
  return fitsInt64(ms) ? int64_t(ms) : 0;
}

base::json::OrderedJson FrameErrorValue(const FrameError& e) {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["type"] = e.Type;
  j["message"] = e.Message;
  if (!e.StackPreview.empty()) j["stack_preview"] = e.StackPreview;
  return j;
}

base::json::OrderedJson FrameValue(const Frame& f) {
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["trace_id"] = f.TraceID;
  j["frame_id"] = f.FrameID;
  if (!f.ParentFrameID.empty()) j["parent_frame_id"] = f.ParentFrameID;
  j["stage"] = f.Stage;
  j["ts_start_ns"] = f.TsStartNs;
  j["ts_end_ns"] = f.TsEndNs;
  j["tool"] = f.Tool;
  if (!f.RuleID.empty()) j["rule_id"] = f.RuleID;
  if (!f.FFIFn.empty()) j["ffi_fn"] = f.FFIFn;
  j["result"] = f.Result;
  if (f.Error) j["error"] = FrameErrorValue(*f.Error);
  j["snapshot_hash"] = f.SnapshotHash;
  if (!f.InputPreview.empty()) j["input_preview"] = f.InputPreview;
  if (!f.PayloadURI.empty()) j["payload_uri"] = f.PayloadURI;
  return j;
}

Frame MakeFrame(std::string_view traceID, std::string_view frameID, std::string_view parentFrameID,
                std::string_view stage, std::string_view tool, int64_t startNs, int64_t endNs,
                std::string_view ruleID, std::string_view ffiFn, std::string_view result,
                std::optional<FrameError> err, std::string_view inputPreview,
                std::string_view payloadURI) {
  Frame f;
  f.TraceID = traceID;
  f.FrameID = frameID;
  f.ParentFrameID = parentFrameID;
  f.Stage = stage;
  f.TsStartNs = std::to_string(startNs);
  f.TsEndNs = std::to_string(endNs);
  f.Tool = tool;
  f.RuleID = ruleID;
  f.FFIFn = ffiFn;
  f.Result = result;
  f.Error = std::move(err);
  f.InputPreview = inputPreview;
  f.PayloadURI = payloadURI;
  f.SnapshotHash = ComputeFrameHash(f);
  return f;
}

// The hash of the canonical text of the frame's hashed shape, fed as it
// would be written (this runs for every frame): error, ffi_fn, preview,
// result, rule_id, stage, tool, absent members as null. CanonicalJSON of
// the same record gives the same text.
std::string ComputeFrameHash(const Frame& f) {
  fnvLanes h;
  h.feed("{\"error\":");
  if (f.Error) {
    h.feed("{\"message\":");
    h.feedQuoted(f.Error->Message);
    h.feed(",\"type\":");
    h.feedQuoted(f.Error->Type);
    h.feed("}");
  } else {
    h.feed("null");
  }
  h.feed(",\"ffi_fn\":");
  h.feedOptional(f.FFIFn);
  h.feed(",\"preview\":");
  h.feedOptional(f.InputPreview);
  h.feed(",\"result\":");
  h.feedQuoted(f.Result);
  h.feed(",\"rule_id\":");
  h.feedOptional(f.RuleID);
  h.feed(",\"stage\":");
  h.feedQuoted(f.Stage);
  h.feed(",\"tool\":");
  h.feedQuoted(f.Tool);
  h.feed("}");
  return h.hex();
}

std::string CanonicalJSON(const base::json::OrderedJson& v) {
  return base::json::Write(v, canonicalOptions());
}
std::string CanonicalJSON(const base::json::Json& v) {
  return base::json::Write(v, canonicalOptions());
}
std::string FastHash(const base::json::OrderedJson& v) { return FastHashText(CanonicalJSON(v)); }
std::string FastHash(const base::json::Json& v) { return FastHashText(CanonicalJSON(v)); }

std::string FastHashText(std::string_view text) {
  fnvLanes h;
  h.feed(text);
  return h.hex();
}

}  // namespace orv::debugframe
