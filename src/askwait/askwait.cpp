/*
 * Puts an ask verdict to the local dashboard and waits for a person's allow or block. Wait
 * resolves the base URL, checks /api/health, posts a pending record built by pendingBody, then
 * long-polls the returned id through fetchDecision. Every request gets the token header and the
 * own-listener requirement from setDashboardToken. Any failure along the way returns nullopt, and
 * nothing is retried.
 */
#include "askwait/askwait.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http_peer.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "config/paths.h"

namespace orv::askwait {

namespace {

bool is2xx(int status) { return status >= 200 && status <= 299; }

// {"ruleId":…,"ruleMessage":…,"toolCall":{"input":…,"tool":…}}, keys in
// lexical order, the input embedded as its compacted JSON value.
std::optional<std::string> pendingBody(std::string_view tool, std::string_view input,
                                       std::string_view rule_id, std::string_view rule_message) {
  std::string compact_input = "null";
  // Input that is blank after trimming is sent as JSON null; input that Compact rejects fails the
  // whole ask instead of being sent as a string.
  if (!base::TrimSpace(input).empty()) {
    auto c = base::json::Compact(input);
    if (!c) return std::nullopt;
    compact_input = std::move(*c);
  }
  std::string body = "{\"ruleId\":";
  base::json::AppendQuoted(body, rule_id);
  body += ",\"ruleMessage\":";
  base::json::AppendQuoted(body, rule_message);
  body += ",\"toolCall\":{\"input\":";
  body += compact_input;
  body += ",\"tool\":";
  base::json::AppendQuoted(body, tool);
  body += "}}";
  return body;
}

// The string member key of a JSON object body; nullopt when the body does not
// decode as an object or the member is present with another type.
std::optional<std::string> stringMember(const base::json::OrderedJson& doc, std::string_view key) {
  const auto* v = base::json::Field(doc, key);
  // An absent or null member counts as an empty string, not as a failure; callers reject empty
  // values themselves, such as an empty id or a status other than "decided".
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::optional<std::string> Resolve() {
  // A set ORV_DASHBOARD_URL is honoured even in a test build, so tests can point at their own
  // server.
  if (std::string env = base::Getenv("ORV_DASHBOARD_URL"); !env.empty()) return env;
  // A test build never reaches a real dashboard by accident.
  if (config::RunningFromTestBinary()) return std::nullopt;
  return std::string(kDefaultBaseURL);
}

std::string readDashboardToken() {
  auto text = base::ReadFile(config::Path("dashboard.token"));
  if (!text) return "";
  const std::string trimmed(base::TrimSpace(*text));
  if (trimmed.empty()) return "";
  auto doc = base::json::Parse(trimmed);
  if (doc && doc->is_object()) {
    const auto* tok = base::json::Field(*doc, "token");
    if (tok != nullptr && tok->is_string() && !tok->get<std::string>().empty()) {
      return tok->get<std::string>();
    }
  }
  // When the file is not JSON, is not an object, or its token member is missing, not a string or
  // empty, the whole trimmed text is the token.
  return trimmed;
}

void setDashboardToken(base::http::Request& req) {
  // The token and the answer are only for a dashboard of our own user.
  base::http::RequireOwnLocalListener(req);
  std::string token = readDashboardToken();
  if (!token.empty()) req.headers.push_back({std::string(kTokenHeader), std::move(token)});
}

int64_t TimeoutMs(int64_t default_ms, int64_t cap_ms) {
  int64_t ms = default_ms;
  int64_t v = 0;
  if (auto env = base::LookupEnv("ORV_ASK_DASHBOARD_TIMEOUT_MS");
      env && base::ParseInt(*env, &v) && v >= 1) {
    ms = v;
  }
  // The cap applies to default_ms too; with default 30000 and cap 120000, a variable of 500000
  // gives 120000, while 0 or "abc" gives 30000.
  return ms > cap_ms ? cap_ms : ms;
}

bool Healthy(const std::string& base_url) {
  base::http::Request req;
  req.url = base_url + "/api/health";
  req.timeout = kHealthTimeout;
  setDashboardToken(req);
  auto resp = base::http::Do(req);
  return resp && is2xx(resp->status);
}

std::optional<std::string> fetchDecision(const std::string& base_url, std::string_view id,
                                         int64_t wait_ms) {
  // The query then never asks for a zero or negative wait, and the request deadline becomes 1 ms
  // plus kPollGrace.
  if (wait_ms <= 0) wait_ms = 1;
  base::http::Request req;
  // The id comes from the server's answer, so it is escaped before it becomes a path segment.
  req.url = base_url + "/api/pending/" + base::http::EscapePathSegment(id) +
            "/wait?timeout=" + std::to_string(wait_ms);
  req.timeout = std::chrono::milliseconds(wait_ms) + kPollGrace;
  setDashboardToken(req);
  auto resp = base::http::Do(req);
  if (!resp || !is2xx(resp->status)) return std::nullopt;
  auto doc = base::json::Parse(resp->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto status = stringMember(*doc, "status");
  auto decision = stringMember(*doc, "decision");
  // Only "decided" with "allow" or "block" counts: a "pending" status at time-out, or a decided
  // "deny", is no decision.
  if (!status || !decision || *status != "decided") return std::nullopt;
  if (*decision != "allow" && *decision != "block") return std::nullopt;
  return *decision;
}

std::optional<std::string> Wait(std::string_view tool, std::string_view input,
                                std::string_view rule_id, std::string_view rule_message,
                                int64_t wait_ms) {
  auto base_url = Resolve();
  if (!base_url) return std::nullopt;
  // Health is checked first, so an absent dashboard fails within kHealthTimeout and no pending
  // record is posted.
  if (!Healthy(*base_url)) return std::nullopt;
  auto body = pendingBody(tool, input, rule_id, rule_message);
  if (!body) return std::nullopt;

  base::http::Request post;
  post.method = "POST";
  post.url = *base_url + "/api/pending";
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = std::move(*body);
  post.timeout = kPostTimeout;
  setDashboardToken(post);
  auto resp = base::http::Do(post);
  if (!resp || !is2xx(resp->status)) return std::nullopt;
  auto doc = base::json::Parse(resp->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto id = stringMember(*doc, "id");
  // The created record must carry a non-empty string id; a missing, null or empty one ends the
  // ask.
  if (!id || id->empty()) return std::nullopt;
  return fetchDecision(*base_url, *id, wait_ms);
}

}  // namespace orv::askwait
