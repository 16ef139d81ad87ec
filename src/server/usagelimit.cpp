/*
 * Fetches the plan's five-hour and seven-day usage from the vendor's endpoint and keeps the last
 * answer as a snapshot. Get returns the cached snapshot within the cache period. Otherwise it
 * reads the access token and calls fetch, which returns the snapshot to keep plus the time to
 * record as the last fetch. A failure returns the old snapshot with now, so the next try waits a
 * full period. A 429 shifts that recorded time so the next try waits the vendor's backoff instead.
 */
#include "server/usagelimit.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

// A Retry-After beyond this is read as this (about 30 years): the
// arithmetic on it must not overflow.
constexpr int64_t kUsageMaxBackoffSec = 1'000'000'000;

// An engaged optional becomes its value, and an empty one becomes JSON null.
OrderedJson optJSON(const auto& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// One window of the vendor's reply: its percentage and minutes to reset,
// both none when the window is absent or null. A window object without a
// utilization reads as 0 % and one without a reset time as no time; a
// member of the wrong kind makes the whole reply unreadable (false).
bool readWindow(const OrderedJson& reply, const char* key, int64_t now, std::optional<double>* pct,
                std::optional<int64_t>* mins) {
  auto it = reply.find(key);
  // An absent or null window leaves both outputs untouched, so the snapshot keeps them empty.
  if (it == reply.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  double used = 0;
  if (auto u = it->find("utilization"); u != it->end() && !u->is_null()) {
    if (!u->is_number()) return false;
    used = u->get<double>();
  }
  std::string resets;
  if (auto r = it->find("resets_at"); r != it->end() && !r->is_null()) {
    if (!r->is_string()) return false;
    resets = r->get<std::string>();
  }
  *pct = usagePct(used);
  *mins = usageMinsUntil(resets, now);
  return true;
}

}  // namespace

OrderedJson UsageSnapshot::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["sessionPct"] = optJSON(SessionPct);
  j["weekPct"] = optJSON(WeekPct);
  j["sessionResetMin"] = optJSON(SessionResetMin);
  j["weekResetMin"] = optJSON(WeekResetMin);
  return j;
}

// 12.25 gives 122.5, which rounds to 123, so 12.3.
double usagePct(double v) { return std::round(v * 10) / 10; }

std::optional<int64_t> usageMinsUntil(std::string_view when, int64_t nowMs) {
  base::TimePoint t;
  if (!base::ParseRFC3339(when, &t)) return std::nullopt;
  // Partial minutes round up: 90 s ahead gives 1.5 and so 2, and a time already past gives 0.
  const double mins = std::ceil(static_cast<double>(base::UnixMillis(t) - nowMs) / 60'000.0);
  return mins > 0 ? static_cast<int64_t>(mins) : 0;
}

bool usageURLAllowed(std::string_view baseURL) {
  auto parts = base::http::ParseURL(baseURL);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && base::http::IsLoopbackHost(parts->host);
}

std::string UsageFetcher::credPath() const {
  if (!opts_.credPath.empty()) return opts_.credPath;
  const std::string home = base::UserHomeDir();
  if (home.empty()) return "";
  return base::JoinPath(home, ".claude", ".credentials.json");
}

std::string UsageFetcher::baseURL() const {
  std::string url = opts_.baseURL;
  if (url.empty()) url = std::string(base::TrimSpace(base::Getenv("ORV_USAGE_API_URL")));
  if (url.empty()) url = std::string(kUsageDefaultBaseURL);
  while (url.ends_with('/')) url.pop_back();
  // With trailing slashes dropped, appending kUsagePath yields a single slash between host and
  // path.
  return url;
}

int64_t UsageFetcher::nowMs() const {
  return opts_.nowMs ? opts_.nowMs() : base::UnixMillis(base::Now());
}

std::string UsageFetcher::readToken() const {
  const std::string path = credPath();
  if (path.empty()) return "";
  auto text = base::ReadRegularFileCapped(path, kUsageMaxCredentialsBytes);
  if (!text) return "";
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return "";
  auto oauth = doc->find("claudeAiOauth");
  if (oauth == doc->end() || !oauth->is_object()) return "";
  auto token = oauth->find("accessToken");
  if (token == oauth->end() || !token->is_string()) return "";
  return token->get<std::string>();
}

UsageSnapshot UsageFetcher::Get() {
  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  // Callers blocked on the lock during a fetch then find the cache fresh, unless the period has
  // already passed.
  if (now - lastFetchMs_ < kUsageCacheMs) return cache_;
  const std::string token = readToken();
  // Without a token the figures are cleared, and the next read of the file waits a full period.
  if (token.empty()) {
    lastFetchMs_ = now;
    cache_ = UsageSnapshot{};
    return cache_;
  }
  auto [snap, at] = fetch(token, now);
  cache_ = snap;
  lastFetchMs_ = at;
  return cache_;
}

std::pair<UsageSnapshot, int64_t> UsageFetcher::fetch(const std::string& token, int64_t now) {
  const std::string base = baseURL();
  // The token must not travel in the clear to anything but this machine.
  if (!usageURLAllowed(base)) return {cache_, now};
  base::http::Request req;
  req.method = "GET";
  req.url = base + std::string(kUsagePath);
  req.headers = {{"Authorization", "Bearer " + token},
                 {"anthropic-beta", "oauth-2025-04-20"},
                 {"Content-Type", "application/json"}};
  req.timeout = kUsageRequestTimeout;
  req.max_body = kUsageMaxReplyBytes;
  req.stop_at_max_body = true;
  auto res = opts_.client ? opts_.client(req) : base::http::Do(req);
  if (!res) return {cache_, now};
  if (res->status == 429) {
    int64_t secs = 0;
    int64_t backoff = kUsageDefaultBackoffMs;
    // A missing, unparsable or non-positive Retry-After falls back to the ten-minute default.
    if (base::ParseInt(base::TrimSpace(res->HeaderValue("Retry-After")), &secs) && secs > 0) {
      // The cap applies before multiplying: 1e9 s gives 1e12 ms, well inside int64.
      backoff = std::min(secs, kUsageMaxBackoffSec) * 1000;
    }
    // Recording now + backoff - period makes the cache expire exactly backoff later. Retry-After
    // 300 records a time 180 s ahead, so the next fetch comes 300 s from now.
    return {cache_, now + backoff - kUsageCacheMs};
  }
  if (res->status != 200 || res->body_truncated) return {cache_, now};
  auto doc = base::json::Parse(res->body);
  if (!doc || !doc->is_object()) return {cache_, now};
  UsageSnapshot snap;
  // A wrong-typed member in either window discards the whole reply and keeps the old snapshot.
  if (!readWindow(*doc, "five_hour", now, &snap.SessionPct, &snap.SessionResetMin) ||
      !readWindow(*doc, "seven_day", now, &snap.WeekPct, &snap.WeekResetMin)) {
    return {cache_, now};
  }
  return {snap, now};
}

}  // namespace orv::server
