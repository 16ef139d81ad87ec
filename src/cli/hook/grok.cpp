// `orv hook grok`: Grok Build's PreToolUse hook with its camelCase envelope.
// Grok honours a deny only when the process also exits 2, so every denial
// and every failure before a decision exits 2; allow and an ask left to
// Grok's own prompt exit 0. Grok's tool names are translated to the ones the
// rules speak of; its plan mode sends asks to the dashboard.
#include <unistd.h>

#include "base/text.h"
#include "cli/hook/adapters.h"
#include "hook/grok.h"

namespace orv::cli {

namespace {

constexpr int kGrokDenyExit = 2;

}  // namespace

void grokEmit(std::FILE* out, std::string_view decision, std::string_view reason) {
  adapterEmitLine(out, adapterObject({{"decision", decision}, {"reason", reason, true}}));
}

std::string grokCanonPermissionMode(std::string_view mode) {
  return base::ReplaceAll(base::ToLower(base::TrimSpace(mode)), "_", "-");
}

std::string grokAskModeFromPermission(std::string_view mode) {
  return grokCanonPermissionMode(mode) == "plan" ? "dashboard" : "";
}

GrokCall grokNormalize(std::string_view envelope) {
  GrokCall call;
  auto members = adapterDecodeEnvelope(envelope);
  if (!members) return call;
  call.session = adapterFirstString(*members, {"sessionId", "session_id"});
  call.permission_mode = adapterFirstString(*members, {"permissionMode", "permission_mode"});
  call.tool = adapterFirstString(*members, {"toolName", "tool_name"});
  const std::string_view* camel = base::json::FindRawMember(*members, "toolInput");
  const std::string_view* snake = base::json::FindRawMember(*members, "tool_input");
  if (camel != nullptr && !camel->empty()) {
    call.input = std::string(*camel);
  } else if (snake != nullptr) {
    call.input = std::string(*snake);
  }
  if (call.tool.empty()) {
    auto generic = adapterGenericCall(envelope);
    if (!generic) return call;
    call.tool = std::move(generic->tool);
    call.input = std::move(generic->input);
  }
  if (call.input.empty()) call.input = "{}";
  call.accepted = true;
  return call;
}

namespace detail {

// The answer to a verdict; shared with the Grok Bot adapter, which differs
// only in the names the pending approval of an ask carries.
int grokAnswer(std::FILE* out, const wire::EvalResult& res, std::string_view ask_tool,
               std::string_view ask_input) {
  const std::string& id = res.RuleID;
  const std::string& reason = res.Reason;
  const std::string& d = res.Decision;
  if (d == "ask") {
    auto decided =
        adapterAskDashboard(ask_tool, ask_input, res, kGrokAskWaitDefaultMs, kGrokAskWaitCapMs);
    if (decided && *decided == "allow") {
      grokEmit(out, "allow", "");
      return 0;
    }
    if (decided) {
      grokEmit(out, "deny", "[orv] Denied via ORV dashboard (rule '" + id + "'): " + reason);
      return kGrokDenyExit;
    }
    grokEmit(out, "ask", "[orv] Approval required (rule '" + id + "'): " + reason);
    return 0;
  }
  if (d == "block") {
    grokEmit(out, "deny", "[orv] Blocked by rule '" + id + "': " + reason);
    return kGrokDenyExit;
  }
  if (d == "force") {
    std::string text = "[orv] Redirected by rule '" + id + "': " + reason;
    if (!res.Substitute.empty()) text += " — run instead: " + res.Substitute;
    grokEmit(out, "deny", text);
    return kGrokDenyExit;
  }
  if (!wire::IsPermissiveDecision(d)) {
    grokEmit(out, "deny", adapterUnknownDecisionReason(d));
    return kGrokDenyExit;
  }
  grokEmit(out, "allow", "");
  return 0;
}

// The steps before a call exists, shared with Grok Bot: a read error denies
// whatever fail-open says, blank input allows, oversized input follows the
// fail-open switch. Returns the exit code when the run ends here.
std::optional<int> grokReadFailure(std::FILE* out, const AdapterInput& in, bool fail_open) {
  if (in.read_error) {
    grokEmit(out, "deny", "[orv] stdin read error");
    return kGrokDenyExit;
  }
  if (in.Blank()) {
    grokEmit(out, "allow", "");
    return 0;
  }
  if (in.oversized) {
    if (fail_open) {
      grokEmit(out, "allow", "");
      return 0;
    }
    grokEmit(out, "deny", "[orv] oversized input");
    return kGrokDenyExit;
  }
  return std::nullopt;
}

std::optional<int> grokIncomplete(std::FILE* out, const wire::EvalResult& res, bool fail_open) {
  auto why = adapterIncompleteRefusal(res, fail_open);
  if (!why) return std::nullopt;
  grokEmit(out, "deny", "[orv] " + *why);
  return kGrokDenyExit;
}

// Deny with exit 2, or allow under fail-open.
int grokRefuse(std::FILE* out, bool fail_open, std::string_view reason) {
  if (fail_open) {
    grokEmit(out, "allow", "");
    return 0;
  }
  grokEmit(out, "deny", reason);
  return kGrokDenyExit;
}

}  // namespace detail

int runGrokHook(int in_fd, std::FILE* out) {
  adapterDefaultClient("grok");
  const bool fail_open = adapterFailOpen();
  const AdapterInput in = adapterReadInput(in_fd, kAdapterStdinLimit);
  if (auto code = detail::grokReadFailure(out, in, fail_open)) return *code;
  GrokCall call = grokNormalize(in.data);
  if (!call.accepted) {
    return detail::grokRefuse(out, fail_open, "[orv] could not parse the Grok hook payload");
  }

  hook::EvalOptions opts;
  opts.AskMode = grokAskModeFromPermission(call.permission_mode);
  opts.Client = "grok";
  wire::Request req =
      adapterRequest(hook::GrokAliasTool(call.tool), call.input, "grok", call.session);
  req.AskMode = opts.AskMode;
  auto verdict = adapterEvaluate(req, opts);
  if (!verdict) return detail::grokRefuse(out, fail_open, "[orv] evaluation failed");
  if (auto code = detail::grokIncomplete(out, *verdict, fail_open)) return *code;
  // The pending approval names the tool as Grok sent it.
  return detail::grokAnswer(out, *verdict, call.tool, call.input);
}

std::unique_ptr<cmdline::Command> newHookGrokCmd() {
  return cmdline::Command::New({
      .use = "grok",
      .short_help = "Grok Build PreToolUse hook — reads Grok camelCase JSON from stdin, emits a "
                    "decision verdict",
      .long_help =
          "Reads the camelCase envelope {hookEventName, toolName, toolInput} and prints exactly\n"
          "one object {decision: allow|deny|ask, reason?}. Deny, force and evaluation failures\n"
          "exit 2 (Grok honours a deny only when the process also exits 2); allow and ask exit\n"
          "0. Fail-closed when nothing can evaluate.",
      .args = cmdline::NoArgs(),
      .run = hookAdapterRun(runGrokHook, kGrokDenyExit),
  });
}

}  // namespace orv::cli
