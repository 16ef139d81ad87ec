// The Claude plan's usage limits: how much of the five-hour and the
// seven-day allowance is used and in how many minutes each resets, asked
// of the vendor's OAuth usage endpoint with the access token Claude Code
// keeps in ~/.claude/.credentials.json. The vendor is asked at most once
// per 120 s, and not at all while it has asked us to back off.
//
// The token goes only into the request's Authorization header, only over
// HTTPS (plain HTTP only to a loopback test server), and is never logged,
// kept or answered.
//
// UsageFetcher serialises Get with its mutex (held across the request).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace orv::server {

inline constexpr int64_t kUsageCacheMs = 120'000;
inline constexpr int64_t kUsageDefaultBackoffMs = 600'000;
inline constexpr std::chrono::seconds kUsageRequestTimeout{5};
inline constexpr size_t kUsageMaxReplyBytes = 1 << 20;
inline constexpr size_t kUsageMaxCredentialsBytes = 1 << 20;
inline constexpr std::string_view kUsageDefaultBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kUsagePath = "/api/oauth/usage";

struct UsageSnapshot {
  std::optional<double> SessionPct, WeekPct;
  std::optional<int64_t> SessionResetMin, WeekResetMin;
  base::json::OrderedJson ToJSON() const;
};

class UsageFetcher {
 public:
  using HTTPClient = std::function<base::Result<base::http::Response>(const base::http::Request&)>;
  struct Options {
    std::string credPath;  // empty: <home>/.claude/.credentials.json
    std::string baseURL;   // empty: ORV_USAGE_API_URL, else the vendor's API host
    HTTPClient client;     // empty: base::http::Do
    std::function<int64_t()> nowMs;  // empty: the wall clock
  };
  UsageFetcher() = default;
  explicit UsageFetcher(Options opts) : opts_(std::move(opts)) {}

  // The cached figures when fresh, else the result of one fetch. Never fails.
  UsageSnapshot Get();

  std::string credPath() const;
  std::string baseURL() const;
  int64_t nowMs() const;
  // The access token, or empty when the file, a key or its decoding fails.
  std::string readToken() const;

 private:
  // The snapshot to keep and the time to record as the last fetch.
  std::pair<UsageSnapshot, int64_t> fetch(const std::string& token, int64_t now);

  Options opts_;
  std::mutex mu_;  // guards the two fields below
  UsageSnapshot cache_;
  int64_t lastFetchMs_ = 0;
};

// The figure rounded to one decimal, halves away from zero.
double usagePct(double v);
// Whole minutes from now (Unix ms) until an RFC 3339 time, rounded up,
// never below 0; none when the text does not parse.
std::optional<int64_t> usageMinsUntil(std::string_view when, int64_t nowMs);
// Whether the token may go to this base URL: HTTPS, or HTTP to loopback.
bool usageURLAllowed(std::string_view baseURL);

}  // namespace orv::server
