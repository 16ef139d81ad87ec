// `orv hook antigravity`: Antigravity's native PreToolUse hook
// (.agents/hooks.json). Antigravity's tool arguments are translated into the
// input keys the rules match (command, path, content) and evaluated by the
// daemon alone. Fail-closed without exception: every failure, an internal
// one and the hook's own 20 s deadline included, answers deny. The exit code
// is always 0; the verdict object carries the decision.
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "cli/hook/adapters.h"
#include "hook/daemon_client.h"
#include "hook/fallback.h"

namespace orv::cli {

namespace {

struct FieldMapping {
  std::string_view input_key;
  std::string_view arg;
};
struct ToolMapping {
  std::string_view tool;
  FieldMapping fields[2];  // an empty input key ends the list
};

// For each Antigravity tool, the input keys the rules read and the argument
// each comes from; the tool's other arguments are dropped.
constexpr ToolMapping kAntigravityFieldMap[] = {
    {"run_command", {{"command", "CommandLine"}}},
    {"send_command_input", {{"command", "Input"}}},
    {"write_to_file", {{"path", "TargetFile"}, {"content", "CodeContent"}}},
    {"replace_file_content", {{"path", "TargetFile"}}},
    {"multi_replace_file_content", {{"path", "TargetFile"}}},
    {"view_file", {{"path", "AbsolutePath"}}},
    {"list_dir", {{"path", "DirectoryPath"}}},
    {"grep_search", {{"path", "SearchPath"}, {"command", "Query"}}},
    {"read_url_content", {{"path", "Url"}}},
    {"search_web", {{"command", "query"}}},
    {"browser_subagent", {{"command", "Task"}}},
    {"generate_image", {{"command", "Prompt"}}},
};

AntigravityVerdict deny(std::string reason) { return {"deny", std::move(reason), {}}; }

base::Error typeError(const base::json::Json& v, std::string_view field, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(), field,
                      want);
}

// The parts of the envelope that are used, after checking that every known
// member has its type (a wrong type makes the whole envelope undecodable).
struct Envelope {
  std::string name;
  std::string args;  // a JSON object, or empty when absent
  std::string conversation_id;
};

base::Result<Envelope> decodeEnvelope(std::string_view text) {
  auto parsed = base::json::ParseSorted(text);
  if (!parsed) {
    if (auto mended = adapterMendLoneSurrogates(text)) parsed = base::json::ParseSorted(*mended);
  }
  ORV_ASSIGN_OR_RETURN(base::json::Json doc, std::move(parsed));
  Envelope env;
  if (doc.is_null()) return env;
  if (!doc.is_object()) {
    return base::Fail(typeError(doc, "antigravityHookEnvelope", "antigravityHookEnvelope"));
  }
  if (const auto* v = base::json::Field(doc, "stepIdx");
      v && !v->is_null() && !v->is_number_integer()) {
    return base::Fail(typeError(*v, "stepIdx", "int"));
  }
  if (const auto* v = base::json::Field(doc, "conversationId"); v && !v->is_null()) {
    if (!v->is_string()) return base::Fail(typeError(*v, "conversationId", "string"));
    env.conversation_id = v->get<std::string>();
  }
  if (const auto* v = base::json::Field(doc, "workspacePaths"); v && !v->is_null()) {
    if (!v->is_array()) return base::Fail(typeError(*v, "workspacePaths", "[]string"));
    for (const auto& p : *v) {
      if (!p.is_null() && !p.is_string()) {
        return base::Fail(typeError(p, "workspacePaths", "string"));
      }
    }
  }
  const auto* call = base::json::Field(doc, "toolCall");
  if (call == nullptr || call->is_null()) return env;
  if (!call->is_object()) return base::Fail(typeError(*call, "toolCall", "antigravityToolCall"));
  if (const auto* v = base::json::Field(*call, "name"); v && !v->is_null()) {
    if (!v->is_string()) return base::Fail(typeError(*v, "toolCall.name", "string"));
    env.name = v->get<std::string>();
  }
  if (const auto* v = base::json::Field(*call, "args"); v && !v->is_null()) {
    if (!v->is_object()) {
      return base::Fail(typeError(*v, "toolCall.args", "map[string]interface {}"));
    }
    env.args = base::json::Write(*v);
  }
  return env;
}

// The envelope from fd; an error text names why there is none.
base::Result<std::string> antigravityReadBoundedStdin(int fd) {
  AdapterInput in = adapterReadInput(fd, kAntigravityStdinLimit);
  if (in.read_error) return base::Failf("stdin read error: {}", in.read_error->message());
  if (in.oversized) {
    return base::Failf("stdin exceeds maximum size ({} bytes)", kAntigravityStdinLimit);
  }
  if (in.Blank()) return base::Failf("empty stdin");
  return std::move(in.data);
}

}  // namespace

std::string antigravityBuildEvalInput(std::string_view tool, std::string_view args) {
  base::json::Json given = base::json::Json::object();
  if (!args.empty()) {
    auto doc = base::json::ParseSorted(args);
    if (doc && doc->is_object()) given = std::move(*doc);
  }
  for (const ToolMapping& m : kAntigravityFieldMap) {
    if (m.tool != tool) continue;
    base::json::Json input = base::json::Json::object();
    for (const FieldMapping& f : m.fields) {
      if (f.input_key.empty()) break;
      auto it = given.find(std::string(f.arg));
      if (it != given.end()) input[std::string(f.input_key)] = *it;
    }
    return base::json::Write(input);
  }
  return base::json::Write(given);
}

AntigravityVerdict antigravityDecisionToVerdict(std::string_view decision,
                                                std::string_view reason) {
  auto orDefault = [&](std::string_view def) {
    return reason.empty() ? std::string(def) : std::string(reason);
  };
  if (decision == "allow" || decision == "log" || decision == "shadow") {
    return {"allow", std::string(reason), {}};
  }
  if (decision == "ask") return {"ask", orDefault("Approval required by ORV governance rule"), {}};
  if (decision == "deny" || decision == "block") {
    return deny(orDefault("Blocked by ORV governance rule"));
  }
  if (decision == "force") {
    return deny(orDefault("Substitution required by ORV governance rule; original call denied"));
  }
  return deny(fmt::format("unrecognized orv decision {}", base::Quote(decision)));
}

void antigravityEmitVerdict(std::FILE* out, const AntigravityVerdict& v) {
  std::string line = adapterObject({{"decision", v.decision}, {"reason", v.reason, true}});
  if (!v.overrides.empty()) {
    line.pop_back();
    line += ",\"permissionOverrides\":[";
    for (size_t i = 0; i < v.overrides.size(); ++i) {
      if (i > 0) line += ',';
      base::json::AppendQuoted(line, v.overrides[i]);
    }
    line += "]}";
  }
  adapterEmitLine(out, line);
}

AntigravityVerdict antigravityComputeVerdict(int in_fd) {
  auto body = antigravityReadBoundedStdin(in_fd);
  if (!body) return deny(body.error().message());
  auto env = decodeEnvelope(*body);
  if (!env) return deny("stdin parse error: " + env.error().message());
  if (env->name.empty()) return deny("stdin missing toolCall.name");

  const std::string input = antigravityBuildEvalInput(env->name, env->args);
  wire::Request req;
  req.Tool = env->name;
  req.Input = input;
  req.Client = "antigravity";
  req.SessionID = env->conversation_id;
  auto res = hook::EvalViaDaemon(req, {});
  if (!res) return deny("orv evaluation unavailable (daemon unreachable or evaluation failed)");
  if (res->Degraded && res->DegradedReason == hook::kDegradedZeroRules &&
      wire::IsPermissiveDecision(res->Decision)) {
    // A daemon whose store holds no enabled rule allows everything, while
    // the project's rule files, which the store never took, may hold rules:
    // the call is judged on them here, as every other road judges it, so
    // that a rule living only in a file is not waved through. The daemon's
    // row of the allow stays the only one for a plain allow.
    auto local = hook::evalLocalFallback(req, {}, /*auditPlainAllow=*/false);
    if (!local.ok || !local.result || local.result->Decision.empty()) {
      return deny("orv evaluation unavailable (daemon unreachable or evaluation failed)");
    }
    res = std::move(local.result);
  }
  if (res->Decision == "ask") {
    auto decided = adapterAskDashboard(env->name, input, *res, kAntigravityAskWaitDefaultMs,
                                       kAntigravityAskWaitCapMs);
    if (decided && *decided == "allow") {
      return {"allow", res->Reason.empty() ? "Approved via ORV dashboard" : res->Reason, {}};
    }
    if (decided) return deny(res->Reason.empty() ? "Denied via ORV dashboard" : res->Reason);
    // Undecided: Antigravity shows its own prompt.
  }
  // Antigravity honours no fail-open switch of its own; only the
  // program-wide setting lets an incomplete verdict through.
  if (auto why = adapterIncompleteRefusal(*res, /*fail_open=*/false)) return deny("orv " + *why);
  return antigravityDecisionToVerdict(res->Decision, res->Reason);
}

AntigravityVerdict antigravityRunWithDeadline(std::function<AntigravityVerdict()> compute,
                                              std::chrono::milliseconds deadline,
                                              bool* timed_out) {
  // One slot, owned jointly, so a task that finishes after the deadline
  // still has somewhere to put its verdict.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<AntigravityVerdict> verdict;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, compute = std::move(compute)] {
    AntigravityVerdict v;
    try {
      v = compute();
    } catch (const std::exception& e) {
      v = deny(fmt::format("internal error: {}", e.what()));
    } catch (...) {
      v = deny("internal error: unknown failure");
    }
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->verdict = std::move(v);
    slot->cv.notify_one();
  }).detach();
  std::unique_lock<std::mutex> lock(slot->mu);
  *timed_out = !slot->cv.wait_for(lock, deadline, [&] { return slot->verdict.has_value(); });
  if (*timed_out) return deny("orv evaluation timed out");
  return std::move(*slot->verdict);
}

std::unique_ptr<cmdline::Command> newHookAntigravityCmd() {
  return cmdline::Command::New({
      .use = "antigravity",
      .short_help = "Antigravity native hooks.json PreToolUse hook — reads {toolCall,...} from "
                    "stdin, emits verdict JSON",
      .long_help =
          "Called by Antigravity's hooks.json PreToolUse mechanism (see .agents/hooks.json).\n"
          "Reads the toolCall envelope, evaluates through the daemon and prints exactly one\n"
          "object {decision: allow|deny|ask, reason, permissionOverrides?}. Fail-closed\n"
          "unconditionally (deny) on any internal error, malformed input or time-out;\n"
          "ORV_HOOK_FAIL_OPEN is not honoured.",
      .args = cmdline::ArbitraryArgs(),
      .run = [](cmdline::Command&, const cmdline::Args&) -> base::Status {
        adapterDefaultClient("antigravity");
        bool timed_out = false;
        const AntigravityVerdict v = antigravityRunWithDeadline(
            [] { return antigravityComputeVerdict(STDIN_FILENO); }, kAntigravityHookDeadline,
            &timed_out);
        antigravityEmitVerdict(stdout, v);
        // The late task must not outlive the answer.
        if (timed_out) hookAdapterExit(0);
        return base::Ok();
      },
  });
}

}  // namespace orv::cli
