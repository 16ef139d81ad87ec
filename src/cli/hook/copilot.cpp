// `orv hook copilot`: Copilot CLI's native lifecycle hook (~/.copilot/hooks).
// Answers one {permissionDecision, permissionDecisionReason?} object. Copilot
// has no ask verdict before a tool call, so an ask the dashboard does not
// decide is allowed and left to Copilot's own permission flow. postToolUse
// is evaluated for the audit log and always allowed. A failure before a
// decision denies with exit 1.
#include <unistd.h>

#include "base/rawjson.h"
#include "base/text.h"
#include "cli/hook/adapters.h"

namespace orv::cli {

namespace {

constexpr int kCopilotErrorExit = 1;

void copilotEmit(std::FILE* out, std::string_view decision, std::string_view reason = {}) {
  adapterEmitLine(out, adapterObject({{"permissionDecision", decision},
                                      {"permissionDecisionReason", reason, true}}));
}

void answerGating(std::FILE* out, const NormalizedCall& call, const wire::EvalResult& res) {
  const std::string& id = res.RuleID;
  const std::string& reason = res.Reason;
  const std::string& d = res.Decision;
  if (d == "ask") {
    auto decided = adapterAskDashboard(call.tool, call.input, res, kCopilotAskWaitDefaultMs,
                                       kCopilotAskWaitCapMs);
    if (decided && *decided != "allow") {
      copilotEmit(out, "deny", "[orv] Denied via ORV dashboard (rule '" + id + "'): " + reason);
    } else {
      copilotEmit(out, "allow");
    }
  } else if (d == "block") {
    copilotEmit(out, "deny", "[orv] Blocked by rule '" + id + "': " + reason);
  } else if (d == "force") {
    std::string text = "[orv] Redirected by rule '" + id + "': " + reason;
    if (!res.Substitute.empty()) text += " — run instead: " + res.Substitute;
    copilotEmit(out, "deny", text);
  } else if (wire::IsPermissiveDecision(d)) {
    copilotEmit(out, "allow");
  } else {
    copilotEmit(out, "deny", adapterUnknownDecisionReason(d));
  }
}

// The arguments of the Copilot CLI's own payload: toolArgs as an object, or
// that object encoded as a JSON string; absent or null is {}. None when the
// string does not hold JSON, so the call is refused rather than judged
// without its arguments.
std::optional<std::string> copilotToolArgs(const std::vector<base::json::RawMember>& members) {
  const std::string_view* raw = base::json::FindRawMember(members, "toolArgs");
  if (raw == nullptr || raw->empty() || *raw == "null") return std::string("{}");
  if (raw->front() != '"') return std::string(*raw);
  auto text = base::json::DecodeString(*raw);
  if (!text) return std::nullopt;
  if (base::TrimSpace(*text).empty()) return std::string("{}");
  if (!base::json::Valid(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

NormalizedCall copilotNormalize(std::string_view envelope) {
  NormalizedCall call;
  auto members = adapterDecodeEnvelope(envelope);
  if (!members) return call;
  call.event = adapterFirstString(*members, {"hook_event_name", "hookEventName"});
  call.session = adapterFirstString(*members, {"session_id", "sessionId", "conversation_id"});
  if (adapterHasKey(*members, "tool_name")) {
    call.tool = adapterFirstString(*members, {"tool_name"});
    call.input = adapterRawOr(*members, "tool_input", "{}");
  } else if (adapterHasKey(*members, "toolName")) {
    // What the Copilot CLI sends: {"timestamp","cwd","toolName","toolArgs"}.
    auto args = copilotToolArgs(*members);
    if (!args) return call;
    call.tool = adapterFirstString(*members, {"toolName"});
    call.input = std::move(*args);
    // It names no event; its after-event is the one carrying the tool's result.
    if (call.event.empty() && adapterHasKey(*members, "toolResult")) call.event = "postToolUse";
  } else if (std::string command = adapterFirstString(*members, {"command"}); !command.empty()) {
    call.tool = "Bash";
    call.input = adapterCommandInput(command);
  } else if (auto generic = adapterGenericCall(envelope)) {
    call.tool = std::move(generic->tool);
    call.input = std::move(generic->input);
  }
  call.accepted = !call.tool.empty();
  return call;
}

int runCopilotHook(int in_fd, std::FILE* out) {
  adapterDefaultClient("copilot");
  const bool fail_open = adapterFailOpen();
  auto refuse = [&](std::string_view reason) {
    if (fail_open) {
      copilotEmit(out, "allow");
      return 0;
    }
    copilotEmit(out, "deny", reason);
    return kCopilotErrorExit;
  };
  AdapterInput in = adapterReadInput(in_fd, kAdapterStdinLimit);
  if (in.read_error) {
    copilotEmit(out, "deny", "[orv] stdin read error");
    return kCopilotErrorExit;
  }
  if (in.Blank()) {
    copilotEmit(out, "allow");
    return 0;
  }
  if (in.oversized) return refuse("[orv] oversized input");
  NormalizedCall call = copilotNormalize(in.data);
  if (!call.accepted) return refuse("[orv] could not parse the Copilot hook payload");

  const bool observational = call.event == "postToolUse";
  auto verdict =
      adapterEvaluate(adapterRequest(call.tool, call.input, "copilot", call.session), {});
  if (!verdict) {
    if (!observational) return refuse("[orv] evaluation failed");
    copilotEmit(out, "allow");
    return 0;
  }
  if (observational) {
    copilotEmit(out, "allow");
    return 0;
  }
  if (auto why = adapterIncompleteRefusal(*verdict, fail_open)) {
    copilotEmit(out, "deny", "[orv] " + *why);
    return kCopilotErrorExit;
  }
  answerGating(out, call, *verdict);
  return 0;
}

std::unique_ptr<cmdline::Command> newHookCopilotCmd() {
  return cmdline::Command::New({
      .use = "copilot",
      .short_help = "Copilot CLI native lifecycle hook — reads the Copilot envelope from stdin, "
                    "emits a permissionDecision verdict",
      .long_help =
          "Called by Copilot CLI's ~/.copilot/hooks. Prints exactly one object\n"
          "{permissionDecision: allow|deny, permissionDecisionReason?}; postToolUse is\n"
          "observational. An ASK goes to the ORV dashboard first (deadline below the 30 s hook\n"
          "time-out, ORV_ASK_DASHBOARD_TIMEOUT_MS overrides it) and on any dashboard failure\n"
          "falls back to allow, since Copilot has no ask verdict before a tool call.",
      .args = cmdline::NoArgs(),
      .run = hookAdapterRun(runCopilotHook, kCopilotErrorExit),
  });
}

}  // namespace orv::cli
