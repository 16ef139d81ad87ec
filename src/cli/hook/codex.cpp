// `orv hook codex`: the Codex tool-call hook. Fail-closed everywhere: only a
// complete, non-degraded allow (or an approval on the dashboard) exits 0;
// everything else exits 2 with guidance on standard error. The evaluation
// always runs in process with complete governance required, and the hook
// itself records the call's final audit row; a row that cannot be stored
// refuses the call.
#include <unistd.h>

#include "askwait/askwait.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/codex/plugin_conflict.h"
#include "cli/hook/adapters.h"
#include "hook/fallback.h"

namespace orv::cli {

namespace {

// Prefix for the hook's own operational messages; rule reasons and guidance go through line()
// without it, so only orv-side failures carry "orv hook codex: ".
constexpr std::string_view kPrefix = "orv hook codex: ";

// Writes the text followed by a newline to err; callers build the whole message first so each
// message ends up on its own line.
void line(std::FILE* err, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err);
  std::fputc('\n', err);
}

void prefixed(std::FILE* err, std::string_view text) {
  line(err, std::string(kPrefix) + std::string(text));
}

// The bounded read of the request body; an error names why there is none.
base::Result<std::string> codexReadHookInput(int fd) {
  // The same three failures that runCodexHookWithClient turns into an exit 2 before any
  // evaluation: a read error (wrapped with its cause), a body over hook::kMaxRequestBytes, and a
  // blank body.
  AdapterInput in = adapterReadInput(fd, hook::kMaxRequestBytes);
  if (in.read_error) return base::FailWrap(*in.read_error, "stdin read error");
  if (in.oversized) {
    return base::Failf("stdin exceeds maximum size ({} bytes)", hook::kMaxRequestBytes);
  }
  if (in.Blank()) return base::Failf("empty or missing request body");
  return std::move(in.data);
}

// Called only from codexRenderReady with both o.result and o.request present. Only a dashboard
// answer of "allow" returns 0; any other dashboard answer prints "Denied", and no answer at all
// (nullopt) prints waiver guidance, both exiting 2 after the rule's reason.
int codexAsk(const hook::EvalOutcome& o, std::FILE* err) {
  const wire::EvalResult& res = *o.result;
  const wire::Request& req = *o.request;
  auto decided =
      adapterAskDashboard(req.Tool, req.Input, res, kCodexAskWaitDefaultMs, kCodexAskWaitCapMs);
  if (decided && *decided == "allow") return 0;
  line(err, codexDecisionReason(res, "Approval required by Brindlecot governance"));
  if (decided) {
    line(err, "Denied via the ORV dashboard.");
  } else {
    line(err,
         "Approval required. Review the pending request in the ORV dashboard, or run \"orv "
         "exceptions add <rule-id> --help\" to create a scoped waiver; then retry.");
  }
  return 2;
}

int codexRenderReady(const hook::EvalOutcome& o, std::FILE* err) {
  if (!o.result) {
    prefixed(err, "evaluation returned no decision (fail-closed)");
    return 2;
  }
  const wire::EvalResult& res = *o.result;
  const std::string& d = res.Decision;
  // A permissive decision exits 0 only when the response stated its degraded flag and that flag is
  // false; an unknown or true flag goes to codexOperationalFailure, which can still allow under
  // ORV_FAIL_OPEN=1.
  if (d == "allow" || d == "log" || d == "shadow") {
    if (!res.DegradedKnown) {
      return codexOperationalFailure(
          err, "governance degraded state is unknown (response omitted degraded)", std::nullopt);
    }
    if (res.Degraded) {
      return codexOperationalFailure(err, "governance is degraded (rules not fully loaded)",
                                     std::nullopt);
    }
    return 0;
  }
  if (d == "block" || d == "deny") {
    line(err, codexDecisionReason(res, "Blocked by Brindlecot governance"));
    return 2;
  }
  if (d == "force") {
    line(err, codexDecisionReason(res, "Substitution required by Brindlecot governance"));
    // A substitute made only of whitespace counts as none, so the "no substitute" line is printed
    // instead of an empty command.
    if (!base::TrimSpace(res.Substitute).empty()) {
      line(err, "Use this substitute instead: " + res.Substitute);
    } else {
      line(err, "The original action is denied; no substitute was provided.");
    }
    return 2;
  }
  // An ask without the originating request cannot be sent to the dashboard, so it falls through to
  // the unknown-decision refusal below.
  if (d == "ask" && o.request) return codexAsk(o, err);
  prefixed(err, fmt::format("unknown governance decision {} (fail-closed)", base::Quote(d)));
  return 2;
}

// Empty when the outcome carries no error, so messages such as "malformed request: " may end
// without detail.
std::string errorText(const hook::EvalOutcome& o) {
  return o.error ? o.error->message() : std::string();
}

}  // namespace

// The reason is trimmed and replaced by fallback when blank, then the trimmed source file is
// appended on its own line; e.g. Reason "  no rm " with SourceFile "r.yaml" gives "no rm\nSource:
// r.yaml".
std::string codexDecisionReason(const wire::EvalResult& result, std::string_view fallback) {
  std::string reason(base::TrimSpace(result.Reason));
  if (reason.empty()) reason = fallback;
  const std::string_view source = base::TrimSpace(result.SourceFile);
  if (!source.empty()) {
    reason += "\nSource: ";
    reason += source;
  }
  return reason;
}

// The error's message is appended only when it is not blank. Only the exact value "1" of
// ORV_FAIL_OPEN turns the failure into exit 0 with a warning; any other value, unset included,
// blocks with exit 2.
int codexOperationalFailure(std::FILE* err, std::string_view message,
                            const std::optional<base::Error>& error) {
  std::string text(message);
  if (error && !base::TrimSpace(error->message()).empty()) text += ": " + error->message();
  if (base::Getenv("ORV_FAIL_OPEN") == "1") {
    prefixed(err, "warning: " + text + "; allowing because ORV_FAIL_OPEN=1");
    return 0;
  }
  prefixed(err, text + "; blocking (fail-closed)");
  return 2;
}

int codexRenderHookOutcome(const hook::EvalOutcome& o, std::FILE* err) {
  using hook::EvaluationState;
  // Every state exits 2 except kReady, which defers to the decision, and kUnavailable, the one
  // state that ORV_FAIL_OPEN can let through.
  switch (o.state) {
    case EvaluationState::kEmpty:
      prefixed(err, "empty or missing request body");
      return 2;
    case EvaluationState::kReady:
      return codexRenderReady(o, err);
    case EvaluationState::kRefused:
      prefixed(err, "evaluation refused: " + errorText(o));
      return 2;
    case EvaluationState::kBootstrap:
      // The generic hook's shortcut for orv's own commands is no governed
      // decision; Codex does not take it.
      prefixed(err,
               "bootstrap bypass did not produce a governed decision; blocking (fail-closed)");
      return 2;
    case EvaluationState::kMalformed:
      prefixed(err, "malformed request: " + errorText(o));
      return 2;
    case EvaluationState::kOversized:
      prefixed(err, errorText(o));
      return 2;
    case EvaluationState::kUnavailable:
      return codexOperationalFailure(err, "governance evaluation unavailable", o.error);
  }
  // Reached only for a state value outside the cases above; it still refuses.
  prefixed(err, fmt::format("unknown evaluation state {} (fail-closed)",
                            base::Quote(hook::StateName(o.state))));
  return 2;
}

int runCodexHookWithClient(int in_fd, std::FILE* /*out*/, std::FILE* err, std::string_view source,
                           std::string_view client) {
  // The source is checked before stdin is read, so a bad flag exits 2 without reading the body or
  // writing an audit row.
  if (source != "native" && source != "plugin") {
    std::fputs(fmt::format("orv hook codex: invalid --source {} (want native or plugin)\n",
                           base::Quote(source))
                   .c_str(),
               err);
    return 2;
  }
  // As the plugin's hook, refuse to govern beside a native installation:
  // Codex would run both and every call would be governed twice.
  if (source == "plugin") {
    // A conflict refusal prints the check's own message unprefixed and exits before reading stdin.
    if (auto st = codexCheckPluginNativeConflict(); !st) {
      line(err, st.error().message());
      return 2;
    }
  }
  auto body = codexReadHookInput(in_fd);
  if (!body) {
    prefixed(err, body.error().message());
    return 2;
  }
  hook::EvalOptions opts;
  // Client attribution: the trimmed --client value, then ORV_CLIENT, then "codex"; e.g. --client "
  // " trims to empty and falls through to the environment.
  opts.Client = std::string(base::TrimSpace(client));
  if (opts.Client.empty()) opts.Client = base::Getenv("ORV_CLIENT");
  if (opts.Client.empty()) opts.Client = "codex";
  opts.RequireCompleteGovernance = true;
  opts.LocalFinalAuditOwner = true;

  // The audit row is written after rendering so that it records the exit code actually chosen; a
  // failed write turns even an allow into exit 2.
  const hook::EvalOutcome outcome = hook::Evaluate(*body, opts);
  const int code = codexRenderHookOutcome(outcome, err);
  if (auto st = hook::WriteFinalCodexAudit(outcome, code); !st) {
    prefixed(err, "final audit persistence failed: " + st.error().message() +
                      "; blocking (fail-closed)");
    return 2;
  }
  return code;
}

std::unique_ptr<cmdline::Command> newHookCodexCmd() {
  // The flag values live in shared storage so the run lambda, which outlives this function, reads
  // what the flag parser wrote.
  auto source = std::make_shared<std::string>();
  auto client = std::make_shared<std::string>();
  auto cmd = cmdline::Command::New({
      .use = "codex",
      .short_help = "Codex governance hook — reads a tool call as JSON on stdin, exits 0 or 2",
      .long_help =
          "Called by Codex native hooks or the orv-governance Codex plugin for every tool call.\n"
          "Allows silently with exit 0. Blocks, forced substitutions, ASK decisions and\n"
          "evaluation failures exit 2 with guidance on stderr; an updated input is never\n"
          "emitted. Plugin mode (--source=plugin) refuses to run beside a native installation,\n"
          "so that each tool call is governed exactly once.",
      .args = cmdline::NoArgs(),
      .run = [source, client](cmdline::Command&, const cmdline::Args&) -> base::Status {
        // A nonzero code leaves through hookAdapterExit, because a returned Status cannot carry
        // exit code 2; exit 0 returns normally.
        const int code = runCodexHookWithClient(STDIN_FILENO, stdout, stderr, *source, *client);
        if (code != 0) hookAdapterExit(code);
        return base::Ok();
      },
  });
  cmd->Flags().StringVar(source.get(), "source", "native", "hook delivery source: native|plugin");
  cmd->Flags().StringVar(client.get(), "client", "",
                         "explicit audit client attribution (for example codex or codex-desktop)");
  return cmd;
}

}  // namespace orv::cli
