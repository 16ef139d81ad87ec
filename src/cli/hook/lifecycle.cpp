// The routines every lifecycle hook shares: the client attribution, the
// input lookups, the dashboard address and its token, the best-effort
// posts, and the "__session" audit row.
#include "cli/hook/lifecycle.h"

#include <stdlib.h>

#include <cstdlib>
#include <istream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/http_peer.h"
#include "base/platform.h"
#include "base/stdstreams.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "db/db.h"

namespace orv::cli {

namespace {

constexpr std::string_view kDefaultClient = "claude-code";
constexpr char kClientHelp[] = "explicit audit client attribution (for example codex or codex-desktop)";
// What is kept of a notice's answer; the rest is read and dropped.
constexpr size_t kAnswerBytesKept = 4096;

}  // namespace

// Flushes the base output streams before std::exit, so that text a command wrote through them is
// out before the process ends. lifecycleCommand also flushes the command's own streams before it
// calls its exit routine.
void lifecycleProcessExit(int code) {
  base::Stdout().flush();
  base::Stderr().flush();
  std::exit(code);
}

void lifecycleBindClientFlag(cmdline::Command& cmd, std::string* value) {
  cmd.Flags().StringVar(value, "client", "", kClientHelp);
}

// An explicit value overwrites any ORV_CLIENT inherited from the environment, and a blank value
// leaves it untouched. Example: " codex " sets ORV_CLIENT to "codex".
void lifecycleApplyClientFlag(std::string_view value) {
  const std::string trimmed(base::TrimSpace(value));
  if (!trimmed.empty()) ::setenv("ORV_CLIENT", trimmed.c_str(), 1);
}

// lifecycleCommand runs this after lifecycleApplyClientFlag, so it only fills a gap and never
// overrides the flag. Unlike lifecycleClient, it writes the default into the environment, where
// later reads in this process see it.
void lifecycleEnsureClient() {
  if (base::Getenv("ORV_CLIENT").empty()) ::setenv("ORV_CLIENT", kDefaultClient.data(), 1);
}

std::string lifecycleClient() {
  std::string client = base::Getenv("ORV_CLIENT");
  return client.empty() ? std::string(kDefaultClient) : client;
}

// Keys are tried in the order given, and a present key with an empty or non-string value falls
// through to the next. Example: {"tool_name":"","toolName":"Read"} with keys tool_name, toolName
// yields "Read".
std::string lifecycleStrField(const base::json::Json& obj,
                              std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return "";
  for (std::string_view key : keys) {
    auto it = obj.find(std::string(key));
    if (it == obj.end() || !it->is_string()) continue;
    const std::string& s = it->get_ref<const std::string&>();
    if (!s.empty()) return s;
  }
  return "";
}

// Unlike lifecycleStrField, any number qualifies, zero and negatives included, and integers come
// back as doubles.
std::optional<double> lifecycleNumberField(const base::json::Json& obj,
                                           std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = obj.find(std::string(key));
    if (it != obj.end() && it->is_number()) return it->get<double>();
  }
  return std::nullopt;
}

// Example: " 7000 " trims and parses to 7000. An unset, non-numeric, zero, negative or
// above-INT32_MAX value gives the default, so the narrowing cast never overflows.
int lifecycleServePort() {
  int64_t port = 0;
  if (base::ParseInt(base::TrimSpace(base::Getenv("ORV_SERVE_PORT")), &port) && port > 0 &&
      port <= INT32_MAX) {
    return static_cast<int>(port);
  }
  return kLifecycleDefaultServePort;
}

std::string lifecycleDashboardURL() {
  return fmt::format("http://127.0.0.1:{}", lifecycleServePort());
}

// Any failure gives empty: a missing file, unparsable text, a non-object, or a missing or
// non-string token. Callers treat empty as no token and send no header.
std::string lifecycleReadDashboardToken() {
  auto text = base::ReadFile(config::Path("dashboard.token"));
  if (!text) return "";
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return "";
  const base::json::OrderedJson* token = base::json::Field(*doc, "token");
  if (token == nullptr || !token->is_string()) return "";
  return token->get<std::string>();
}

namespace {

// A request to this machine goes out only to a listener of our own user: the
// dashboard's notices carry its token, and the sound cue carries the
// beginning of the agent's commands and paths, which may hold secrets.
void postWithHeaders(const std::string& url, const std::optional<std::string>& body,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     std::chrono::milliseconds deadline) {
  base::http::Request req;
  req.method = "POST";
  req.url = url;
  if (body) req.body = *body;
  for (const auto& [name, value] : headers) req.headers.push_back({name, value});
  req.bare = true;  // the headers named here and no others (the sound cue sends none)
  req.timeout = deadline;
  req.max_body = kAnswerBytesKept;
  // This is set before Do, so the own-user check governs this request. Do's result, success or
  // failure, is discarded, which makes every caller fire-and-forget.
  base::http::RequireOwnLocalListener(req);
  (void)base::http::Do(req);
}

}  // namespace

void lifecyclePostWithHeaders(const std::string& url, const std::optional<std::string>& body,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              std::chrono::milliseconds deadline) {
  postWithHeaders(url, body, headers, deadline);
}

// The token file is read again on every call. Content-Type is always named, since the request is
// bare, and the token header is added only when a token was found.
void lifecyclePostJSON(const std::string& url, const std::string& body,
                       std::chrono::milliseconds deadline) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"}};
  if (std::string token = lifecycleReadDashboardToken(); !token.empty()) {
    headers.emplace_back("X-Brindlecot-Token", std::move(token));
  }
  postWithHeaders(url, body, headers, deadline);
}

// No token header is sent. A transport failure, a timeout or a status outside 200..299 counts as
// down. Example: 204 is up, while 301 or 503 is down.
bool lifecycleDashboardUp(const std::string& base, std::chrono::milliseconds deadline) {
  base::http::Request req;
  req.url = base + "/api/health";
  req.timeout = deadline;
  req.max_body = kAnswerBytesKept;
  // Another user's listener on the port is not our dashboard running.
  base::http::RequireOwnLocalListener(req);
  auto resp = base::http::Do(req);
  return resp && resp->status >= 200 && resp->status < 300;
}

std::string lifecycleNewUUID() {
  // Forces the version nibble and variant bits. Example: byte 6 of 0xAB becomes (0xAB & 0x0F) |
  // 0x40 = 0x4B, and byte 8 of 0xFF becomes (0xFF & 0x3F) | 0x80 = 0xBF. The 32 hex digits are
  // then split 8-4-4-4-12.
  if (auto b = base::TryRandomBytes(16)) {
    (*b)[6] = static_cast<char>(((*b)[6] & 0x0F) | 0x40);
    (*b)[8] = static_cast<char>(((*b)[8] & 0x3F) | 0x80);
    const std::string h = base::HexEncode(*b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
           h.substr(16, 4) + "-" + h.substr(20, 12);
  }
  // Without random bytes, two back-to-back clock readings are each printed as 16 hex digits,
  // giving a 33-character id that is not UUID-shaped.
  const int64_t a = base::UnixNanos(base::Now());
  const int64_t b = base::UnixNanos(base::Now());
  return fmt::format("{:016x}-{:016x}", static_cast<uint64_t>(a), static_cast<uint64_t>(b));
}

// Each call opens the store for one row and closes it again. The row is an allowed "__session"
// pseudo-tool with zero duration and zero rules, and an empty session from both sources leaves
// SessionID at its default.
void lifecycleWriteAuditRow(const std::string& event_json, const std::string& session_id) {
  auto store = db::OpenOneShot(config::DBPath());
  if (!store) return;
  db::AuditEntry e;
  e.ID = lifecycleNewUUID();
  e.Tool = "__session";
  e.Input = event_json;
  e.Decision = "allow";
  e.Timestamp = base::UnixSeconds(base::Now());
  e.DurationNS = 0;
  e.RulesEvaluated = 0;
  e.Source = "cli";
  e.Client = lifecycleClient();
  std::string sid = session_id.empty() ? base::Getenv("ORV_SESSION_ID") : session_id;
  if (!sid.empty()) e.SessionID = std::move(sid);
  (void)(*store)->LogAudit(e);
  (void)(*store)->Close();
}

std::optional<std::string> lifecycleCompactJSON(const base::json::Json& value) {
  base::json::WriteOptions opts;
  opts.escape_html = false;
  return base::json::Write(value, opts);
}

// Example: "ab-cd-efghij" loses its dashes to "abcdefghij" and is cut to "abcdefgh". An id of 8 or
// fewer non-dash characters comes back whole.
std::string lifecycleAgentIDFromSessionID(std::string_view session_id) {
  // Whole characters: a byte cut could split one, and the dashboard keys its
  // session lists by the first 8 characters, so the live lane would match
  // no session.
  return std::string(base::FirstRunes(base::ReplaceAll(session_id, "-", ""), kLifecycleAgentIDRunes));
}

// Example: client x with an empty session_id gives no agent_id, a null session_id and session_key
// "x:solo". With session "1234-5678-9", agent_id and the key's suffix are both "12345678".
std::string lifecycleNoticeJSON(std::string_view event, std::string_view session_id,
                                int64_t ts_ms) {
  const std::string client = lifecycleClient();
  const std::string agent = lifecycleAgentIDFromSessionID(session_id);
  base::json::Json obj = base::json::Json::object();
  if (!agent.empty()) obj["agent_id"] = agent;
  obj["client"] = client;
  obj["event"] = std::string(event);
  obj["session_id"] = session_id.empty() ? base::json::Json(nullptr)
                                         : base::json::Json(std::string(session_id));
  obj["session_key"] = agent.empty() ? client + ":solo" : client + ":" + agent;
  obj["ts_ms"] = ts_ms;
  base::json::Json notice = base::json::Json::object();
  notice["lifecycle"] = base::json::Json::array({obj});
  return base::json::Write(notice);
}

namespace detail {

// The flag value lives in a shared string: the flag binding holds a raw pointer into it, and the
// run lambda owns it. The order inside run matters: apply the flag, default the client, run the
// body, flush, then exit. An exit routine that returns, as in tests, makes run return Ok.
std::unique_ptr<cmdline::Command> lifecycleCommand(cmdline::CommandSpec spec, bool ensure_client,
                                                   std::function<int(cmdline::Command&)> body,
                                                   lifecycleExitFunc exit) {
  auto client = std::make_shared<std::string>();
  spec.run = [client, ensure_client, body = std::move(body), exit = std::move(exit)](
                 cmdline::Command& cmd, const cmdline::Args&) -> base::Status {
    lifecycleApplyClientFlag(*client);
    if (ensure_client) lifecycleEnsureClient();
    const int code = body(cmd);
    cmd.OutOrStdout().flush();
    cmd.ErrOrStderr().flush();
    exit(code);
    return base::Ok();
  };
  auto cmd = cmdline::Command::New(std::move(spec));
  lifecycleBindClientFlag(*cmd, client.get());
  return cmd;
}

// Reads to end of stream, so it blocks until standard input is closed.
std::string lifecycleReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace detail

}  // namespace orv::cli
