// The hook process: one tool call per process. An AI client runs
// `orv hook eval` with the call as JSON on standard input; Evaluate turns the
// body into a verdict (the evaluation daemon first, the in-process fallback
// otherwise) and RunEval prints it in the client's format and ends the
// process with the hook's exit code. Single-threaded; shares state with other
// hook processes and the daemon only through files and the daemon socket.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "wire/wire.h"

namespace orv::hook {

// The most standard input a hook reads, and the largest body it evaluates.
inline constexpr size_t kMaxRequestBytes = wire::kMaxRequestBodyBytes;

// The options of one hook run. The `hook eval` flags set AskMode,
// AskFallback, Verbose, JSON and DeferAsk; the Codex hook sets Client and the
// two governance flags.
struct EvalOptions {
  std::string AskMode;      // native, tty or dashboard; copied into the request
  std::string AskFallback;  // allow or deny when the ask channel is unreachable
  bool Verbose = false;     // "orv-hook: " diagnostic lines on standard error
  bool JSON = false;        // one verdict JSON line instead of the text form
  std::string Client;       // client to record; empty means detect
  // A permissive daemon verdict that is degraded (or silent about it) is
  // re-evaluated in process, and that verdict is degraded unless its rule
  // sources were complete.
  bool RequireCompleteGovernance = false;
  // The caller writes the final audit row: no daemon, no fallback row, no
  // pending-audit line.
  bool LocalFinalAuditOwner = false;
  bool DeferAsk = false;  // with JSON: an ask comes back unresolved, exit 3
};

enum class EvaluationState { kEmpty, kReady, kRefused, kBootstrap, kMalformed, kOversized, kUnavailable };

// "empty", "ready", "refused", "bootstrap", "malformed", "oversized", "unavailable".
std::string_view StateName(EvaluationState s);

// What Evaluate found. request is absent for empty, refused, malformed and
// oversized; result is present for ready and bootstrap; error for refused,
// malformed, oversized and unavailable; eval_id is a fresh UUID for every
// call that got past normalisation.
struct EvalOutcome {
  EvaluationState state = EvaluationState::kEmpty;
  std::optional<wire::Request> request;
  std::optional<wire::EvalResult> result;
  std::optional<base::Error> error;
  std::string eval_id;
};

// Normalises body, lets the program's own bootstrap commands through and
// obtains a verdict from the daemon or the in-process fallback.
EvalOutcome Evaluate(std::string_view body, const EvalOptions& opts);

// Reads standard input (at most kMaxRequestBytes), evaluates, prints the
// verdict and ends the process with the hook's exit code.
[[noreturn]] void RunEval(const EvalOptions& opts);

// RunEval without ending the process: reads in_fd, writes to out and err,
// returns the exit code (0 proceed, 2 refuse, 3 deferred ask).
int runEval(const EvalOptions& opts, int in_fd, std::FILE* out, std::FILE* err);

// The `hook eval` fast path, run by main before the command tree exists.
// args are the words after the program name. Reports (handled, exit code);
// when handled and the arguments were valid it does not return (RunEval).
std::pair<bool, int> tryRunHookEvalFastPath(const std::vector<std::string_view>& args);

// The fast path's flag parsing, separated so it can be tested: fills opts
// and returns 0, or prints on err and returns 1 (a command-line error); -1
// means the arguments are not the fast path's to take.
int parseHookEvalArgs(const std::vector<std::string_view>& args, EvalOptions* opts,
                      std::FILE* err);

// The help texts of the six `hook eval` flags, shared with the command tree.
inline constexpr const char* kAskModeHelp = "ASK handler: native|tty|dashboard (default from config)";
inline constexpr const char* kAskFallbackHelp =
    "decision when the ASK channel is unreachable: allow|deny (default from config, fail-closed "
    "\"deny\" if unset)";
inline constexpr const char* kAskTimeoutHelp = "milliseconds to wait for human approval";
inline constexpr const char* kVerboseHelp = "verbose stderr logging";
inline constexpr const char* kJSONHelp =
    "emit a single JSON verdict line; exit 0 for allow/log/shadow, 2 for block/force, and — for "
    "ask — 2 by default (resolved via the dashboard/ask_fallback) or 3 with --defer_ask (returned "
    "unresolved)";
inline constexpr const char* kDeferAskHelp =
    "with --json: emit an unresolved ASK verdict as {\"decision\":\"ask\"} with exit 3 instead of "
    "resolving it via the dashboard/ask_fallback — only for callers that own an interactive "
    "approval prompt (the governed terminal). Flag-only; no config or env equivalent.";

// ---- bootstrap bypass ----

// True for a Bash call of one of the program's own harmless bootstrap
// commands ("orv status", "orv --version" ...), which is let through without
// evaluation. A command with an environment-assignment prefix or a flag that
// resets, forces or uninstalls is not one: it is evaluated like any call.
bool isBootstrapBypass(const wire::Request& req);
// (first word, rest): leading blanks and tabs dropped, cut at the first
// blank or tab; without one the whole text is the word.
std::pair<std::string_view, std::string_view> splitFirst(std::string_view s);
// NAME=value with NAME one or more ASCII letters, digits or underscores.
bool isEnvAssign(std::string_view word);

// One "orv-hook: <message>" line on standard error when verbose.
void verboseLine(const EvalOptions& opts, std::string_view message);

}  // namespace orv::hook
