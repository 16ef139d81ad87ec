// The per-client adapters of `orv hook`: each reads its AI client's own hook
// envelope from standard input, has the call evaluated on the hook's road
// (the daemon, auto-start with retry, the in-process fallback; Codex in
// process as the final audit owner, Antigravity through the daemon alone),
// puts an ask to the dashboard where it can, and answers in the client's
// own shape and exit code. One call per process; nothing is kept between
// calls. The run functions return the exit code; the commands end the
// process with it when it is not 0.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rawjson.h"
#include "cmdline/command.h"
#include "hook/hook.h"
#include "wire/wire.h"

namespace orv::cli {

// ---- the commands, in the order the hook group adds them ----

std::unique_ptr<cmdline::Command> newHookOpenCodeCmd();
std::unique_ptr<cmdline::Command> newHookAntigravityCmd();
std::unique_ptr<cmdline::Command> newHookCodexCmd();
std::unique_ptr<cmdline::Command> newHookCursorCmd();
std::unique_ptr<cmdline::Command> newHookGrokCmd();
std::unique_ptr<cmdline::Command> newHookGrokBotCmd();
std::unique_ptr<cmdline::Command> newHookCopilotCmd();

// ---- shared by the adapters ----

// The standard input limit of the Codex, Cursor, Copilot, Grok and Grok Bot adapters.
inline constexpr size_t kAdapterStdinLimit = 1 << 20;

// Standard input as an adapter read it: at most limit + 1 bytes (limit 0:
// the whole stream), so that receiving limit + 1 bytes means oversized.
struct AdapterInput {
  std::string data;
  std::optional<base::Error> read_error;
  bool oversized = false;
  // Empty or white space only.
  bool Blank() const;
};
AdapterInput adapterReadInput(int fd, size_t limit);

// Sets ORV_CLIENT to name when it is unset or empty, so client detection in
// this process and in the processes it starts sees the adapter's client.
void adapterDefaultClient(std::string_view name);
// ORV_HOOK_FAIL_OPEN is exactly "1".
bool adapterFailOpen();

// The envelope's members; none when it is not a JSON object (a JSON null
// reads as an object without members).
std::optional<std::vector<base::json::RawMember>> adapterDecodeEnvelope(std::string_view bytes);
// The first of keys whose member decodes as a non-empty JSON string; an
// absent, null or non-string member reads as empty.
std::string adapterFirstString(const std::vector<base::json::RawMember>& members,
                               std::initializer_list<std::string_view> keys);
bool adapterHasKey(const std::vector<base::json::RawMember>& members, std::string_view key);
// The raw value of key when present and non-empty, else fallback.
std::string adapterRawOr(const std::vector<base::json::RawMember>& members, std::string_view key,
                         std::string_view fallback);

// The generic call {"tool": string, "input": any JSON}, keys matched as a
// record reads them (exactly, then ignoring case). None when the envelope
// is not an object, tool is not a string, or tool is empty; an absent or
// empty input becomes {}.
struct AdapterCall {
  std::string tool;
  std::string input;
};
std::optional<AdapterCall> adapterGenericCall(std::string_view bytes);

// The JSON text with each lone surrogate escape (a \uD800-\uDFFF that is
// not half of a pair) written as \ufffd, which is what a client's decoder
// reads it as; none when the text holds no such escape. Our document parser
// refuses them, and an envelope must not be refused, or let through under
// fail-open, for what the client sent as ordinary text.
std::optional<std::string> adapterMendLoneSurrogates(std::string_view text);

// {"command": command} as JSON text.
std::string adapterCommandInput(std::string_view command);

// The request an adapter evaluates: the parent process (the calling client
// or its shell) as PID; no tool-use id.
wire::Request adapterRequest(std::string tool, std::string input, std::string client,
                             std::string session);
// EvalWithFallback; the verdict when one with a decision came back.
std::optional<wire::EvalResult> adapterEvaluate(const wire::Request& req,
                                                const hook::EvalOptions& opts);

// An ask put to the dashboard: "allow" or "block" when a person decided
// within TimeoutMs(default_ms, cap_ms); none otherwise.
std::optional<std::string> adapterAskDashboard(std::string_view tool, std::string_view input,
                                               const wire::EvalResult& verdict,
                                               int64_t default_ms, int64_t cap_ms);

// A permissive verdict (allow, log, shadow) whose rules were not fully
// loaded, or whose evaluator did not say whether they were, is no verdict to
// let a gated call through on: a store that cannot be opened or listed
// leaves only the rule files to judge, and with none every call would pass.
// Under fail-closed (fail_open off and the program-wide setting closed) the
// reason to refuse the call, without the adapter's own prefix; otherwise
// none, after a warning on standard error when the verdict was incomplete.
// Any other decision, and a complete verdict, give none.
std::optional<std::string> adapterIncompleteRefusal(const wire::EvalResult& verdict,
                                                    bool fail_open);

// One JSON object built from members in order; a member marked optional is
// left out when its value is empty.
struct AdapterMember {
  std::string_view key;
  std::string_view value;
  bool optional = false;
};
std::string adapterObject(std::initializer_list<AdapterMember> members);
// Writes line and a line feed.
void adapterEmitLine(std::FILE* out, std::string_view line);

// The reason given when a verdict's decision is none of the known words:
// "[orv] Blocked: unrecognized orv decision %q"; the call is refused.
std::string adapterUnknownDecisionReason(std::string_view decision);

// Flushes the standard streams and ends the process with code.
[[noreturn]] void hookAdapterExit(int code);

// The run of an adapter command: run reads the envelope from standard input
// and answers on standard output; a non-zero code ends the process with it.
// An answer that cannot be written out ends it with failure_code instead of
// 0: the client then refuses the call rather than take a lost deny for a
// clean exit.
cmdline::RunFunc hookAdapterRun(int (*run)(int in_fd, std::FILE* out), int failure_code);

// ---- Codex (hook_codex.cpp) ----

inline constexpr int64_t kCodexAskWaitDefaultMs = 20000;
inline constexpr int64_t kCodexAskWaitCapMs = 25000;

// The whole Codex hook: source check, plugin conflict check, bounded read,
// in-process evaluation, guidance on err, final audit row. Returns 0 or 2;
// out is never written.
int runCodexHookWithClient(int in_fd, std::FILE* out, std::FILE* err, std::string_view source,
                           std::string_view client);
// Writes the guidance for an outcome on err and returns the exit code.
int codexRenderHookOutcome(const hook::EvalOutcome& outcome, std::FILE* err);
// The trimmed reason (fallback when blank), then "\nSource: <file>" when
// the trimmed source file is not empty.
std::string codexDecisionReason(const wire::EvalResult& result, std::string_view fallback);
// "orv hook codex: <message>[: <error>]; blocking (fail-closed)" with 2, or
// the warning and 0 under ORV_FAIL_OPEN=1.
int codexOperationalFailure(std::FILE* err, std::string_view message,
                            const std::optional<base::Error>& error);

// ---- Cursor (hook_cursor.cpp) and Copilot (hook_copilot.cpp) ----

inline constexpr int64_t kCursorAskWaitDefaultMs = 20000;
inline constexpr int64_t kCursorAskWaitCapMs = 25000;
inline constexpr int64_t kCopilotAskWaitDefaultMs = 20000;
inline constexpr int64_t kCopilotAskWaitCapMs = 25000;

struct NormalizedCall {
  std::string event;
  std::string tool;
  std::string input;
  std::string session;
  bool accepted = false;
};
NormalizedCall cursorNormalize(std::string_view envelope);
NormalizedCall copilotNormalize(std::string_view envelope);
// Events answered allow whatever the verdict (after they were evaluated).
bool cursorObservationalEvent(std::string_view event);

int runCursorHook(int in_fd, std::FILE* out);
int runCopilotHook(int in_fd, std::FILE* out);

// ---- Grok and Grok Bot (hook_grok.cpp, hook_grok_bot.cpp) ----

inline constexpr int64_t kGrokAskWaitDefaultMs = 20000;
inline constexpr int64_t kGrokAskWaitCapMs = 25000;

struct GrokCall {
  std::string tool;
  std::string input;
  std::string session;
  std::string permission_mode;
  bool accepted = false;
};
GrokCall grokNormalize(std::string_view envelope);
GrokCall grokBotNormalize(std::string_view envelope);
// Trimmed, lower-cased, every "_" replaced by "-".
std::string grokCanonPermissionMode(std::string_view mode);
// "dashboard" for the plan mode, else empty.
std::string grokAskModeFromPermission(std::string_view mode);
// The input with the copy tools' destination path copied into "file_path"
// and "path" where those keys are missing; re-encoded with sorted keys.
std::string GrokBotMapDestPath(std::string_view tool, std::string_view input);
// {"decision", "reason"?}.
void grokEmit(std::FILE* out, std::string_view decision, std::string_view reason);

int runGrokHook(int in_fd, std::FILE* out);
int runGrokBotHook(int in_fd, std::FILE* out);

namespace detail {
// The decision object and exit code for a verdict; an ask's pending
// approval carries ask_tool and ask_input.
int grokAnswer(std::FILE* out, const wire::EvalResult& res, std::string_view ask_tool,
               std::string_view ask_input);
// The exit code when the read already ends the run: a read error denies
// whatever fail-open says, blank input allows, oversized input is refused.
std::optional<int> grokReadFailure(std::FILE* out, const AdapterInput& in, bool fail_open);
// Deny with exit 2 for a permissive verdict that fail-closed refuses as
// incomplete (adapterIncompleteRefusal); none when it may be answered.
std::optional<int> grokIncomplete(std::FILE* out, const wire::EvalResult& res, bool fail_open);
// Deny with exit 2, or allow with 0 under fail-open.
int grokRefuse(std::FILE* out, bool fail_open, std::string_view reason);
}  // namespace detail

// ---- Antigravity (hook_antigravity.cpp) ----

inline constexpr size_t kAntigravityStdinLimit = 5 << 20;
inline constexpr std::chrono::seconds kAntigravityHookDeadline{20};
inline constexpr int64_t kAntigravityAskWaitDefaultMs = 15000;
inline constexpr int64_t kAntigravityAskWaitCapMs = 18000;

struct AntigravityVerdict {
  std::string decision;  // allow, deny or ask
  std::string reason;
  std::vector<std::string> overrides;
};
// Reads the envelope from in_fd and evaluates it through the daemon alone.
AntigravityVerdict antigravityComputeVerdict(int in_fd);
// The evaluation input for a tool: its mapped arguments, or all of them for
// a tool outside the map; encoded with sorted keys. args is a JSON object or
// empty (none).
std::string antigravityBuildEvalInput(std::string_view tool, std::string_view args);
AntigravityVerdict antigravityDecisionToVerdict(std::string_view decision,
                                                std::string_view reason);
void antigravityEmitVerdict(std::FILE* out, const AntigravityVerdict& verdict);
// Runs compute as a task and waits for it at most deadline; a failure inside
// it becomes deny "internal error: ...", the deadline deny "orv evaluation
// timed out". timed_out tells the caller that the task still runs.
AntigravityVerdict antigravityRunWithDeadline(std::function<AntigravityVerdict()> compute,
                                              std::chrono::milliseconds deadline,
                                              bool* timed_out);

// ---- OpenCode (hook_opencode.cpp) ----

inline constexpr int64_t kOpenCodeAskWaitDefaultMs = 60000;
inline constexpr int64_t kOpenCodeAskWaitCapMs = 300000;
inline constexpr std::chrono::milliseconds kOpenCodeNoticeTimeout{250};

struct OpenCodeVerdict {
  std::string decision;  // allow, block, ask, log, shadow or force
  std::string rule_id;
  std::string message;
  std::string substitute;
};
// The program's own MCP tools, let through unevaluated: exact names only,
// so that another server's tool named orv_... is evaluated.
bool opencodeBootstrapTool(std::string_view tool);
OpenCodeVerdict opencodeDecisionToVerdict(std::string_view decision, std::string_view rule_id,
                                          std::string_view reason, std::string_view substitute);
void opencodeEmitVerdict(std::FILE* out, const OpenCodeVerdict& verdict);
int runOpenCodeHook(int in_fd, std::FILE* out);

}  // namespace orv::cli
