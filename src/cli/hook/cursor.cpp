// `orv hook cursor`: Cursor's native hooks.json lifecycle hook (Cursor 1.7
// and later). Before-events gate the call with a permission object; an ask
// goes to the dashboard first and otherwise to Cursor's own dialog.
// After-events are evaluated for the audit log and always answered allow.
// A failure before a decision denies with exit 2 (Cursor's before-hooks are
// also fail-closed on their side).
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/rawjson.h"
#include "cli/hook/adapters.h"

namespace orv::cli {

namespace {

// {"permission", "user_message"?, "agent_message"?}.
void cursorEmit(std::FILE* out, std::string_view permission, std::string_view user_message = {},
                std::string_view agent_message = {}) {
  adapterEmitLine(out, adapterObject({{"permission", permission},
                                      {"user_message", user_message, true},
                                      {"agent_message", agent_message, true}}));
}

constexpr std::string_view kSubagentEnvelopeKeys[] = {"hook_event_name", "hookEventName",
                                                       "conversation_id", "conversationId"};

// Every envelope member but the event and conversation keys, decoded and
// written again with sorted keys.
std::string subagentInput(std::string_view envelope) {
  if (auto doc = base::json::ParseSorted(envelope); doc && doc->is_object()) {
    for (std::string_view key : kSubagentEnvelopeKeys) doc->erase(std::string(key));
    return base::json::Write(*doc);
  }
  // The decoder refuses some text a client's encoder writes (a lone
  // surrogate escape, for one): the members are then taken as they are
  // written, sorted, the last of a repeated key winning, so that the call is
  // judged on what it holds rather than on an empty input.
  auto members = base::json::SplitObject(envelope);
  if (!members) return "{}";
  std::map<std::string, std::string_view> kept;
  for (const auto& m : *members) {
    bool envelope_key = false;
    for (std::string_view key : kSubagentEnvelopeKeys) envelope_key = envelope_key || m.key == key;
    if (!envelope_key) kept[m.key] = m.value;
  }
  std::string out = "{";
  for (const auto& [key, value] : kept) {
    if (out.size() > 1) out += ',';
    base::json::AppendQuoted(out, key);
    out += ':';
    if (!base::json::AppendCompact(out, value, /*escape_html=*/false)) out.append(value);
  }
  out += '}';
  return out;
}

void answerGating(std::FILE* out, const NormalizedCall& call, const wire::EvalResult& res) {
  const std::string& id = res.RuleID;
  const std::string& reason = res.Reason;
  const std::string& d = res.Decision;
  if (d == "ask") {
    auto decided = adapterAskDashboard(call.tool, call.input, res, kCursorAskWaitDefaultMs,
                                       kCursorAskWaitCapMs);
    if (decided && *decided == "allow") {
      cursorEmit(out, "allow");
    } else if (decided) {
      cursorEmit(out, "deny", "[orv] Denied via ORV dashboard (rule '" + id + "'): " + reason,
                 "Brindlecot rule '" + id + "' was denied via the ORV dashboard. " + reason);
    } else {
      cursorEmit(out, "ask", "[orv] Approval required (rule '" + id + "'): " + reason);
    }
  } else if (d == "block") {
    cursorEmit(out, "deny", "[orv] Blocked by rule '" + id + "': " + reason,
               "This action was blocked by Brindlecot governance rule '" + id + "'. " + reason);
  } else if (d == "force") {
    std::string user = "[orv] Redirected by rule '" + id + "': " + reason;
    if (!res.Substitute.empty()) {
      cursorEmit(out, "deny", user + " — run instead: " + res.Substitute,
                 "Brindlecot rule '" + id + "' blocks this. Run this instead: " + res.Substitute);
    } else {
      cursorEmit(out, "deny", user, "Brindlecot rule '" + id + "' blocks this. " + reason);
    }
  } else if (wire::IsPermissiveDecision(d)) {
    cursorEmit(out, "allow");
  } else {
    const std::string why = adapterUnknownDecisionReason(d);
    cursorEmit(out, "deny", why, why);
  }
}

}  // namespace

bool cursorObservationalEvent(std::string_view event) {
  return event == "afterShellExecution" || event == "afterMCPExecution" ||
         event == "afterFileEdit" || event == "postToolUse";
}

NormalizedCall cursorNormalize(std::string_view envelope) {
  NormalizedCall call;
  auto members = adapterDecodeEnvelope(envelope);
  if (!members) return call;
  call.event = adapterFirstString(*members, {"hook_event_name", "hookEventName"});
  call.session = adapterFirstString(*members, {"conversation_id", "conversationId"});
  if (call.event == "beforeShellExecution" || call.event == "afterShellExecution") {
    call.tool = "Bash";
    call.input = adapterCommandInput(adapterFirstString(*members, {"command"}));
  } else if (call.event == "beforeReadFile" ||
             (adapterHasKey(*members, "file_path") && !adapterHasKey(*members, "tool_name"))) {
    call.tool = "Read";
    std::string input = "{\"file_path\":";
    base::json::AppendQuoted(input, adapterFirstString(*members, {"file_path"}));
    call.input = input + "}";
  } else if (call.event == "subagentStart") {
    call.tool = "Agent";
    call.input = subagentInput(envelope);
  } else if (adapterHasKey(*members, "tool_name")) {
    // preToolUse, postToolUse, beforeMCPExecution and afterMCPExecution.
    call.tool = adapterFirstString(*members, {"tool_name"});
    call.input = adapterRawOr(*members, "tool_input", "{}");
  } else if (auto generic = adapterGenericCall(envelope)) {
    call.tool = std::move(generic->tool);
    call.input = std::move(generic->input);
  }
  call.accepted = !call.tool.empty();
  return call;
}

int runCursorHook(int in_fd, std::FILE* out) {
  adapterDefaultClient("cursor");
  const bool fail_open = adapterFailOpen();
  // Before a decision exists, deny with exit 2, or allow when fail-open.
  auto refuse = [&](std::string_view message) {
    if (fail_open) {
      cursorEmit(out, "allow");
      return 0;
    }
    cursorEmit(out, "deny", message);
    return 2;
  };
  AdapterInput in = adapterReadInput(in_fd, kAdapterStdinLimit);
  if (in.read_error) {
    cursorEmit(out, "deny", "[orv] stdin read error");
    return 2;
  }
  if (in.Blank()) {
    cursorEmit(out, "allow");
    return 0;
  }
  if (in.oversized) return refuse("[orv] oversized input");
  NormalizedCall call = cursorNormalize(in.data);
  if (!call.accepted) return refuse("[orv] could not parse the Cursor hook payload");

  const bool observational = cursorObservationalEvent(call.event);
  auto verdict = adapterEvaluate(adapterRequest(call.tool, call.input, "cursor", call.session), {});
  if (!verdict) {
    if (!observational) return refuse("[orv] evaluation failed");
    cursorEmit(out, "allow");
    return 0;
  }
  if (observational) {
    cursorEmit(out, "allow");
    return 0;
  }
  if (auto why = adapterIncompleteRefusal(*verdict, fail_open)) {
    cursorEmit(out, "deny", "[orv] " + *why);
    return 2;
  }
  answerGating(out, call, *verdict);
  return 0;
}

std::unique_ptr<cmdline::Command> newHookCursorCmd() {
  return cmdline::Command::New({
      .use = "cursor",
      .short_help = "Cursor native hooks.json lifecycle hook — reads the Cursor envelope from "
                    "stdin, emits a permission verdict",
      .long_help =
          "Called by the hooks.json mechanism of Cursor 1.7 and later. Prints exactly one object\n"
          "{permission: allow|deny|ask, user_message?, agent_message?}. Before-hooks are\n"
          "fail-closed (the hooks file sets failClosed and a 30 s time-out); after-hooks are\n"
          "observational. An ASK goes to the ORV dashboard first, with a deadline below 30 s\n"
          "(ORV_ASK_DASHBOARD_TIMEOUT_MS overrides it), and on any dashboard failure falls back\n"
          "to Cursor's own Allow/Deny dialog.",
      .args = cmdline::NoArgs(),
      .run = hookAdapterRun(runCursorHook, 2),
  });
}

}  // namespace orv::cli
