// The debug URI resolver's pieces: the parsed orv:// URI, the envelope a
// resolution answers with, and the cache of good answers that stands in,
// marked stale, when a resource fails. The cache has its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/time.h"

namespace orv::daemon::detail {

inline constexpr std::string_view kDebugScheme = "orv://";
inline constexpr size_t kDebugCacheCap = 256;
// A cached answer stands in for a failing resource this long.
inline constexpr std::chrono::seconds kDebugStaleFor{30};

struct debugURI {
  std::string source;
  std::vector<std::string> segments;  // may hold empty texts
  base::http::Query query;            // empty when it does not decode

  // The first segment, or "" when there is none.
  std::string_view first() const { return segments.empty() ? "" : std::string_view(segments[0]); }
};

// "expected orv:// URI, got …" and "URI missing source: …" errors.
[[nodiscard]] base::Result<debugURI> parseDebugURI(std::string_view uri);

// The resource's answer and its hash; data is the JSON text as served.
struct debugEnvelope {
  std::string URI;
  int64_t FetchedAtMs = 0;
  std::string SnapshotHash;
  std::string Lens;
  std::string Data;
  bool Stale = false;
  int64_t AgeMs = 0;
  bool Unchanged = false;

  // {"ok":true,"uri","fetched_at_ms","snapshot_hash","lens","data"[, "stale",
  // "age_ms", "unchanged" when set]}; an unchanged answer carries data null.
  std::string JSON() const;
};
// {"ok":false[,"uri"],"error"}; the uri is left out when empty.
std::string debugErrorEnvelope(std::string_view uri, std::string_view error);

class debugCache {
 public:
  // Keeps the kDebugCacheCap URIs most recently resolved with success.
  void set(const std::string& key, const debugEnvelope& env, base::TimePoint at);
  // The envelope marked stale with its age; none when absent or older
  // than kDebugStaleFor.
  std::optional<debugEnvelope> get(const std::string& key, base::TimePoint now) const;

 private:
  struct entry {
    debugEnvelope env;
    base::TimePoint at;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> entries_;
  std::deque<std::string> order_;  // oldest stored first
};

// The first value of key as a decimal integer: default when absent, empty,
// zero or not a number; then raised to min and lowered to max (a default
// taken for an absent or empty value is not clamped).
int64_t debugQueryInt(const base::http::Query& q, std::string_view key, int64_t def, int64_t min,
                      int64_t max);

// How long a desktop screenshot waits for the app: the query's "timeout"
// in milliseconds when it is a positive integer, at most 9 s; else 2.5 s.
std::chrono::milliseconds desktopCaptureWait(const base::http::Query& q);

}  // namespace orv::daemon::detail
