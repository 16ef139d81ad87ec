// The dry run of one tool call against the store's rules (POST
// /api/json/eval-dry-run) and the feeds that local processes post so the
// open pages follow evaluations live (POST /api/notify-eval,
// /api/notify-tool-complete, /api/notify-daemon-ready). Registered by
// registerEvalMode (routes/eval_mode.cpp).
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "goengine/engine.h"
#include "goengine/regex_cache.h"
#include "serialize/serialize.h"
#include "server/posture.h"
#include "server/respond.h"
#include "server/router.h"

namespace orv::server {

namespace {

using base::json::Json;
using base::json::OrderedJson;

// Matches the limit stated in the validation message below.
constexpr size_t kMaxDryRunToolBytes = 256;
// Caps on how many list items one notify-eval post forwards to the pages, per list.
constexpr size_t kMaxNotifyBursts = 200;
constexpr size_t kMaxNotifyFrames = 800;
constexpr size_t kMaxNotifyLifecycle = 64;
constexpr size_t kMaxToolUseIDBytes = 128;
// The largest integer a double holds exactly. Token counts are clamped to it before conversion.
constexpr double kMaxOutputTokens = 9007199254740991.0;  // 2^53 - 1

// The first `limit` elements of the list member key; empty when the member
// is absent or not a list.
OrderedJson firstOf(const OrderedJson* body, std::string_view key, size_t limit) {
  // Items beyond the limit are dropped silently. For example, 1000 posted frames forward only the
  // first 800.
  OrderedJson out = OrderedJson::array();
  if (body == nullptr) return out;
  const OrderedJson* list = base::json::Field(*body, key);
  if (list == nullptr || !list->is_array()) return out;
  for (size_t i = 0; i < list->size() && i < limit; ++i) out.push_back((*list)[i]);
  return out;
}

// Rounds half away from zero into the 64-bit range.
int64_t roundMillis(double v) {
  // For example, 12.5 becomes 13. Values of 9.2e18 or more saturate to the int64 maximum instead
  // of overflowing the cast.
  const double r = std::round(v);
  if (r >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(r);
}

}  // namespace

// Returns an empty string when the call is valid, or else the first failing check's message, in
// the order tool, input, pid. A pid may be absent, null or any number.
std::string evalModeValidateToolCall(const OrderedJson& body) {
  if (body.is_null()) return "toolCall: expected object";
  const auto tool = body.find("tool");
  if (tool == body.end() || !tool->is_string()) return "toolCall.tool: expected string";
  if (tool->get_ref<const std::string&>().size() > kMaxDryRunToolBytes) {
    return "toolCall.tool: exceeds 256 chars";
  }
  const auto input = body.find("input");
  if (input == body.end() || !input->is_object()) return "toolCall.input: expected object";
  const auto pid = body.find("pid");
  if (pid != body.end() && !pid->is_null() && !pid->is_number()) return "toolCall.pid: expected number";
  return "";
}

OrderedJson evalModeBuildCompletePayload(const OrderedJson& body) {
  // A null result means the decode failed, and the caller then broadcasts nothing.
  if (!body.is_object()) return nullptr;
  // A member set to null counts as absent.
  auto member = [&](std::string_view key) -> const OrderedJson* {
    const OrderedJson* v = base::json::Field(body, key);
    return v != nullptr && !v->is_null() ? v : nullptr;
  };
  const OrderedJson* id = member("tool_use_id");
  const OrderedJson* tokens = member("output_tokens");
  const OrderedJson* ts = member("ts_ms");
  const OrderedJson* duration = member("duration_ms");
  // A member of the wrong type fails the whole decode.
  if ((id != nullptr && !id->is_string()) || (tokens != nullptr && !tokens->is_number()) ||
      (ts != nullptr && !ts->is_number()) || (duration != nullptr && !duration->is_number())) {
    return nullptr;
  }
  // tool_use_id, output_tokens and ts_ms are required, and duration_ms is optional.
  if (id == nullptr || tokens == nullptr || ts == nullptr) return nullptr;
  const std::string& toolUseID = id->get_ref<const std::string&>();
  if (toolUseID.empty() || toolUseID.size() > kMaxToolUseIDBytes) return nullptr;
  const double out = tokens->get<double>();
  const double at = ts->get<double>();
  // Tokens must be finite and not negative. The timestamp must be finite and strictly positive.
  if (!std::isfinite(out) || out < 0 || !std::isfinite(at) || at <= 0) return nullptr;
  OrderedJson payload = OrderedJson::object();
  if (duration != nullptr) {
    const double d = duration->get<double>();
    // An invalid duration is dropped, not treated as a failure of the whole payload.
    if (std::isfinite(d) && d >= 0) payload["duration_ms"] = roundMillis(d);
  }
  // For example, 12.4 becomes 12, and 1e20 is first clamped to 2^53 - 1.
  payload["output_tokens"] = static_cast<int64_t>(std::round(std::min(out, kMaxOutputTokens)));
  payload["tool_use_id"] = toolUseID;
  // ts_ms is passed through as posted, fractional part included.
  payload["ts_ms"] = *ts;
  return payload;
}

// The dashboard's own regex cache, made on the first dry run; the daemon's
// is never touched.
std::shared_ptr<goengine::RegexCache> Router::lazyDryRunCache() {
  // call_once makes only the first caller create the cache, even under concurrent requests. Later
  // calls share that same cache.
  std::call_once(dryRunCacheOnce_, [this] { dryRunCache_ = goengine::NewRegexCache(); });
  return dryRunCache_;
}

void Router::handlePostEvalDryRun(Response& w, const Request& r) {
  auto body = readJSONBody(r);
  // A null body gets past this check but fails validation with "toolCall: expected object".
  if (!body || !(body->is_object() || body->is_null())) {
    writeError(w, 400, "Invalid JSON body");
    return;
  }
  if (std::string msg = evalModeValidateToolCall(*body); !msg.empty()) {
    writeError(w, 400, msg);
    return;
  }
  goengine::EvalRequest req;
  req.Tool = (*body)["tool"].get<std::string>();
  req.Input = base::json::Write((*body)["input"]);
  if (const auto pid = body->find("pid"); pid != body->end() && pid->is_number()) {
    // The pid is truncated toward zero, so 1234.9 gives 1234. A magnitude of 9.2e18 or more
    // becomes 0.
    const double v = std::trunc(pid->get<double>());
    req.PID = std::fabs(v) < 9.2e18 ? static_cast<int64_t>(v) : 0;
  }
  req.RuleWriteEnforcement = false;

  // These defaults are the reply when there is no store, when listing the rules fails, or when no
  // rule matches.
  Json reply = Json::object();
  reply["decision"] = "allow";
  reply["rule_id"] = nullptr;
  reply["reason"] = nullptr;
  reply["rules_evaluated"] = 0;
  if (db::DB* store = db(); store != nullptr && store->SQLDB() != nullptr) {
    auto rows = store->ListRules();
    if (!rows) {
      std::fprintf(stderr, "server: dry-run: list rules: %s\n", rows.error().message().c_str());
    } else {
      reply["rules_evaluated"] = rows->size();
      auto wire = serialize::BuildWire(*rows);
      // If the wire build fails, one default meta per row keeps metas the same length as rows.
      std::vector<engine::RuleMeta> metas =
          wire ? std::move(wire->Metas) : std::vector<engine::RuleMeta>(rows->size());
      // A fresh engine each time: its guards (rate limit, loop, thrash)
      // start from zero, so asking the same question twice never turns
      // the answer into a guard's block.
      goengine::Engine eng(lazyDryRunCache());
      (void)eng.LoadRulesWithReport(*rows, metas, /*covers_all=*/true);
      goengine::EvalResponse res = eng.Evaluate(req);
      // Only a match with a result changes the reply. An empty rule id or reason stays null.
      if (res.Matched && res.Result) {
        reply["decision"] = res.Result->Decision;
        if (!res.Result->RuleID.empty()) reply["rule_id"] = res.Result->RuleID;
        if (!res.Result->Reason.empty()) reply["reason"] = res.Result->Reason;
      }
    }
  }
  writeJSON(w, 200, reply);
}

void Router::handlePostNotifyEval(Response& w, const Request& r) {
  auto body = readJSONBody(r);
  // A non-object body is treated as carrying no lists. The last evaluation is still updated and
  // the refresh events still go out.
  const OrderedJson* doc = body && body->is_object() ? &*body : nullptr;
  const OrderedJson bursts = firstOf(doc, "bursts", kMaxNotifyBursts);
  const OrderedJson frames = firstOf(doc, "frames", kMaxNotifyFrames);
  const OrderedJson lifecycle = firstOf(doc, "lifecycle", kMaxNotifyLifecycle);
  if (!bursts.empty()) broadcast("eval-burst", OrderedJson{{"bursts", bursts}});
  if (!frames.empty()) broadcast("debug-frame", OrderedJson{{"frames", frames}});
  if (!lifecycle.empty()) broadcast("session-lifecycle", OrderedJson{{"events", lifecycle}});
  store().UpdateLastEval();
  broadcast("activity-updated");
  broadcast("counters-updated");
  broadcast("pending-changed");
  writeJSON(w, 200, OrderedJson{{"ok", true}});
}

void Router::handlePostNotifyToolComplete(Response& w, const Request& r) {
  // An unreadable body or an invalid payload is ignored. The poster always gets 200 with ok true.
  if (auto body = readJSONBody(r)) {
    OrderedJson payload = evalModeBuildCompletePayload(*body);
    if (!payload.is_null()) broadcast("eval-burst-complete", payload);
  }
  writeJSON(w, 200, OrderedJson{{"ok", true}});
}

void Router::handlePostNotifyDaemonReady(Response& w, const Request&) {
  // Marks the daemon as running, then prompts the pages to refresh their counters and runtime.
  store().SetDaemonStatus("running");
  broadcast("counters-updated");
  broadcast("runtime-tick");
  writeJSON(w, 200, OrderedJson{{"ok", true}});
}

}  // namespace orv::server
