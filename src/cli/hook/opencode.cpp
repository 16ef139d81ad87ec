// `orv hook opencode`: called by the OpenCode plugin for every
// tool.execute.before and tool.execute.after event. The plugin aborts the
// call on block, force and ask (it cannot show an approval dialog) and lets
// it run on allow, log and shadow. orv's own MCP tools pass unevaluated,
// after-events send a completion notice to the dashboard, everything else
// is evaluated daemon-first with the in-process fallback. Always exit 0:
// a failure is carried in the verdict object.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http.h"
#include "base/http_peer.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/hook/adapters.h"
#include "cli/hook/lifecycle.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

// The tools of orv's own MCP server. Exact names: a tool of another MCP
// server that happens to be called orv_... is evaluated like any other.
constexpr std::string_view kOpenCodeBootstrapTools[] = {
    "orv_evaluate", "orv_check",    "orv_status", "orv_rules",    "orv_pending", "orv_decide",
    "orv_mode",     "orv_counters", "orv_health", "orv_activity", "orv_eval_dry",
};

struct Envelope {
  std::string hook;
  std::string tool;
  base::json::Json args = base::json::Json::object();
  std::string session_id;
  base::json::Json metadata = base::json::Json::object();  // the "_opencode" member
};

// Every known member must have its type; an undecodable envelope follows
// the fail policy.
base::Result<Envelope> decodeEnvelope(std::string_view text) {
  auto parsed = base::json::ParseSorted(text);
  if (!parsed) {
    if (auto mended = adapterMendLoneSurrogates(text)) parsed = base::json::ParseSorted(*mended);
  }
  ORV_ASSIGN_OR_RETURN(base::json::Json doc, std::move(parsed));
  Envelope env;
  if (doc.is_null()) return env;
  if (!doc.is_object()) {
    return base::Failf("json: cannot unmarshal {} into opencodeHookEnvelope", doc.type_name());
  }
  auto str = [&](std::string_view key, std::string* out) -> base::Status {
    const auto* v = base::json::Field(doc, key);
    if (v == nullptr || v->is_null()) return base::Ok();
    if (!v->is_string()) {
      return base::Failf("json: cannot unmarshal {} into field {} of type string", v->type_name(),
                         key);
    }
    *out = v->get<std::string>();
    return base::Ok();
  };
  ORV_RETURN_IF_ERROR(str("hook", &env.hook));
  ORV_RETURN_IF_ERROR(str("tool", &env.tool));
  ORV_RETURN_IF_ERROR(str("sessionID", &env.session_id));
  // The metadata members, in the order they are checked; each joins the
  // "_opencode" object when non-empty.
  for (std::string_view key :
       {"toolUseID", "messageID", "agent", "parentSessionID", "rootSessionID"}) {
    std::string value;
    ORV_RETURN_IF_ERROR(str(key, &value));
    if (!value.empty()) env.metadata[std::string(key)] = value;
  }
  if (const auto* v = base::json::Field(doc, "subagent"); v && !v->is_null()) {
    if (!v->is_boolean()) {
      return base::Failf("json: cannot unmarshal {} into field subagent of type bool",
                         v->type_name());
    }
    if (v->get<bool>()) env.metadata["subagent"] = true;
  }
  if (const auto* v = base::json::Field(doc, "args"); v && !v->is_null()) {
    if (!v->is_object()) {
      return base::Failf(
          "json: cannot unmarshal {} into field args of type map[string]interface {{}}",
          v->type_name());
    }
    env.args = *v;
  }
  return env;
}

OpenCodeVerdict opencodeHookFailPolicy(std::string_view detail) {
  if (adapterFailOpen()) {
    return {"allow", "", "ORV hook error (fail-open): " + std::string(detail), ""};
  }
  return {"block", "", "ORV hook error (fail-closed): " + std::string(detail), ""};
}

// Tells the dashboard that a tool finished; best effort, bounded, answer ignored.
void opencodeAuditAfter(const Envelope& env) {
  base::json::Json notice = {
      {"ts_ms", base::UnixMillis(base::Now())},
      {"tool", env.tool},
      {"client", "opencode"},
      {"session", env.session_id},
  };
  base::http::Request req;
  req.method = "POST";
  req.url = lifecycleDashboardURL() + "/api/notify-tool-complete";
  req.headers.push_back({"Content-Type", "application/json"});
  if (std::string token = lifecycleReadDashboardToken(); !token.empty()) {
    req.headers.push_back({"X-Brindlecot-Token", std::move(token)});
  }
  req.body = base::json::Write(notice);
  req.timeout = kOpenCodeNoticeTimeout;
  base::http::RequireOwnLocalListener(req);
  req.max_body = 4096;
  (void)base::http::Do(req);
}

OpenCodeVerdict opencodeEvaluate(const std::string& tool, const base::json::Json& input,
                                 const std::string& session) {
  const std::string encoded = base::json::Write(input);
  auto verdict = adapterEvaluate(adapterRequest(tool, encoded, "opencode", session), {});
  if (!verdict) {
    return opencodeHookFailPolicy("daemon unreachable and local rule evaluation failed");
  }
  const wire::EvalResult& res = *verdict;
  if (auto why = adapterIncompleteRefusal(res, adapterFailOpen())) {
    return {"block", "", "[orv] " + *why, ""};
  }
  const bool blank = base::TrimSpace(res.Reason).empty();
  if (res.Decision == "ask") {
    auto decided = adapterAskDashboard(tool, encoded, res, kOpenCodeAskWaitDefaultMs,
                                       kOpenCodeAskWaitCapMs);
    if (decided && *decided == "allow") {
      return {"allow", res.RuleID, blank ? "Approved via ORV dashboard" : res.Reason, ""};
    }
    if (decided) return {"block", res.RuleID, blank ? "Denied via ORV dashboard" : res.Reason, ""};
  }
  return opencodeDecisionToVerdict(res.Decision, res.RuleID, res.Reason, res.Substitute);
}

}  // namespace

bool opencodeBootstrapTool(std::string_view tool) {
  for (std::string_view t : kOpenCodeBootstrapTools) {
    if (t == tool) return true;
  }
  return false;
}

OpenCodeVerdict opencodeDecisionToVerdict(std::string_view decision, std::string_view rule_id,
                                          std::string_view reason, std::string_view substitute) {
  const std::string id(rule_id);
  auto orDefault = [&](std::string_view def) {
    return base::TrimSpace(reason).empty() ? std::string(def) : std::string(reason);
  };
  if (decision == "ask") return {"ask", id, orDefault("Approval required"), ""};
  if (decision == "log") return {"log", id, std::string(reason), ""};
  if (decision == "deny" || decision == "block") {
    return {"block", id, orDefault("Blocked by ORV governance rule"), ""};
  }
  if (decision == "force") {
    return {"force", id, orDefault("Substituted by ORV governance rule"), std::string(substitute)};
  }
  if (decision == "shadow") return {"shadow", id, std::string(reason), ""};
  if (decision == "allow") return {"allow", id, std::string(reason), ""};
  // A word no evaluator should send is refused, never read as allow.
  return {"block", id, "unrecognized orv decision " + base::Quote(decision), ""};
}

void opencodeEmitVerdict(std::FILE* out, const OpenCodeVerdict& v) {
  adapterEmitLine(out, adapterObject({{"decision", v.decision},
                                      {"ruleId", v.rule_id},
                                      {"message", v.message},
                                      {"substitute", v.substitute, true}}));
}

int runOpenCodeHook(int in_fd, std::FILE* out) {
  adapterDefaultClient("opencode");
  const AdapterInput in = adapterReadInput(in_fd, 0);
  if (in.read_error || in.Blank()) {
    opencodeEmitVerdict(out, {"allow", "", "empty stdin — pass-through", ""});
    return 0;
  }
  auto env = decodeEnvelope(in.data);
  if (!env) {
    opencodeEmitVerdict(out, opencodeHookFailPolicy("stdin parse error: " + env.error().message()));
    return 0;
  }
  // Before the after-event test, so the bootstrap tools send no notice either.
  if (opencodeBootstrapTool(env->tool)) {
    opencodeEmitVerdict(out, {"allow", "", "orv bootstrap tool — always allowed", ""});
    return 0;
  }
  if (env->hook == "tool.execute.after") {
    opencodeAuditAfter(*env);
    opencodeEmitVerdict(out, {"log", "", "post-tool audit recorded", ""});
    return 0;
  }
  base::json::Json input = env->args;
  if (!env->metadata.empty()) input["_opencode"] = env->metadata;
  opencodeEmitVerdict(out, opencodeEvaluate(env->tool, input, env->session_id));
  return 0;
}

std::unique_ptr<cmdline::Command> newHookOpenCodeCmd() {
  return cmdline::Command::New({
      .use = "opencode",
      .short_help = "opencode plugin hook — reads {hook,tool,args,sessionID} from stdin, emits "
                    "verdict JSON",
      .long_help =
          "Called by .opencode/plugins/orv-governance.js for every tool.execute.before and\n"
          "tool.execute.after event. Reads the plugin envelope, evaluates daemon-first with a\n"
          "direct fallback and prints one verdict object. Fail-closed by default;\n"
          "ORV_HOOK_FAIL_OPEN=1 for fail-open. orv's own MCP tools are always allowed.",
      .args = cmdline::ArbitraryArgs(),
      .run = [](cmdline::Command&, const cmdline::Args&) -> base::Status {
        (void)runOpenCodeHook(STDIN_FILENO, stdout);
        return base::Ok();
      },
  });
}

}  // namespace orv::cli
