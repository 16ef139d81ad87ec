// Puts an ask verdict to the dashboard and waits for a person's decision:
// checks that the dashboard answers (on this machine: that it is our own
// user's, before the token goes out), posts a pending approval and long-polls
// its wait route. Every failure (no dashboard, refused post, malformed answer,
// time-out, no decision) is the same "no decision"; nothing is printed or
// retried, and the caller applies its own fallback. Stateless; one request at
// a time per call, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace orv::askwait {

inline constexpr std::string_view kDefaultBaseURL = "http://127.0.0.1:5599";
inline constexpr std::string_view kTokenHeader = "X-Brindlecot-Token";
inline constexpr std::chrono::milliseconds kHealthTimeout{1000};
inline constexpr std::chrono::milliseconds kPostTimeout{5000};
// The long poll may take the wait plus this long before it is abandoned.
inline constexpr std::chrono::milliseconds kPollGrace{5000};

// "allow" or "block" when a person decided within wait_ms; nullopt otherwise.
// input is the tool input as JSON text.
std::optional<std::string> Wait(std::string_view tool, std::string_view input,
                                std::string_view rule_id, std::string_view rule_message,
                                int64_t wait_ms);

// ORV_ASK_DASHBOARD_TIMEOUT_MS when it is a whole decimal number of at least
// 1, else default_ms; never more than cap_ms.
int64_t TimeoutMs(int64_t default_ms, int64_t cap_ms);

// ORV_DASHBOARD_URL as given when set and non-empty; else none for a test
// build; else kDefaultBaseURL. Route paths are appended to it directly.
std::optional<std::string> Resolve();

// GET <base>/api/health with the token header answers 2xx within kHealthTimeout.
bool Healthy(const std::string& base);

// Long-polls <base>/api/pending/<id>/wait?timeout=<wait_ms> (wait_ms of 0 or
// less becomes 1) under a deadline of wait_ms + kPollGrace.
std::optional<std::string> fetchDecision(const std::string& base, std::string_view id,
                                         int64_t wait_ms);

// The dashboard token from <data home>/dashboard.token: the "token" member
// of a JSON object holding a non-empty one, else the trimmed file text;
// empty when the file is missing, unreadable or blank.
std::string readDashboardToken();

// Adds the token header when there is a token, and has the request refused
// unless a dashboard on this machine listens as our own user (see
// base::http::RequireOwnLocalListener): a refused request is "no decision".
void setDashboardToken(base::http::Request& req);

}  // namespace orv::askwait
