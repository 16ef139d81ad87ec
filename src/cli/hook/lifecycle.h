// The lifecycle hooks of `orv hook`: what an AI client runs around a session
// besides the verdict before each tool call. post-eval forwards a tool's
// result size to the dashboard and fires a sound cue, health checks on each
// prompt that governance is wired and has rules, session-start records the
// session and hands out the banner and the knowledge digest, and pre-compact,
// session-end, stop and subagent-stop record their event and tell the
// dashboard. Everything is best effort: every network call has a short
// deadline, failures are silent and every command but health ends with 0.
//
// Each command ends the process itself through an exit routine; the builders
// without one use lifecycleProcessExit, tests pass one that records the code.
// The lifecycleRun* routines do the work and return the status instead.
// Single-threaded, like the short processes that run them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cmdline/command.h"

namespace orv::cli {

inline constexpr int kLifecycleDefaultServePort = 5599;
inline constexpr std::string_view kLifecycleDefaultSfxPort = "8080";
inline constexpr std::chrono::milliseconds kLifecycleSfxTimeout{150};
inline constexpr std::chrono::milliseconds kLifecycleNoticeTimeout{250};
inline constexpr std::chrono::milliseconds kLifecycleHealthProbeTimeout{400};
// Query values sent with the sound cue are cut to these many bytes.
inline constexpr size_t kLifecycleSfxTextBytes = 64;
inline constexpr size_t kLifecycleSfxPatternBytes = 32;
// The agent id is the session id without dashes, cut to this many characters.
inline constexpr size_t kLifecycleAgentIDRunes = 8;
inline constexpr int kLifecycleHealthAttentionExit = 2;

// Ends the process with a status; called last by every lifecycle command.
using lifecycleExitFunc = std::function<void(int code)>;
// Flushes the standard streams and ends the process.
[[noreturn]] void lifecycleProcessExit(int code);

// The seven commands, in the order they are registered in `hook`.
std::unique_ptr<cmdline::Command> newHookPostEvalCmd();
std::unique_ptr<cmdline::Command> newHookPostEvalCmd(lifecycleExitFunc exit);
std::unique_ptr<cmdline::Command> newHookHealthCmd();
std::unique_ptr<cmdline::Command> newHookHealthCmd(lifecycleExitFunc exit);
std::unique_ptr<cmdline::Command> newHookSessionStartCmd();
std::unique_ptr<cmdline::Command> newHookSessionStartCmd(lifecycleExitFunc exit);
std::unique_ptr<cmdline::Command> newHookPreCompactCmd();
std::unique_ptr<cmdline::Command> newHookPreCompactCmd(lifecycleExitFunc exit);
std::unique_ptr<cmdline::Command> newHookSessionEndCmd();
std::unique_ptr<cmdline::Command> newHookSessionEndCmd(lifecycleExitFunc exit);
std::unique_ptr<cmdline::Command> newHookStopCmd();
std::unique_ptr<cmdline::Command> newHookStopCmd(lifecycleExitFunc exit);
std::unique_ptr<cmdline::Command> newHookSubagentStopCmd();
std::unique_ptr<cmdline::Command> newHookSubagentStopCmd(lifecycleExitFunc exit);

// ---- the bodies; each returns the status its command ends with ----

// input is all of standard input.
int lifecycleRunPostEval(std::string_view input);
// Writes the attention block on err and returns 2 when something is missing.
int lifecycleRunHealth(const std::string& cwd, std::ostream& err);
// Prints the session-start output on out (no trailing line feed).
int lifecycleRunSessionStart(std::string_view input, const std::string& cwd, std::ostream& out);
// event is "compact", "end", "stop" or "subagent-stop".
int lifecycleRunLifecycleHook(std::string_view event, std::string_view input,
                              const std::string& cwd);

// ---- shared routines ----

// Adds --client; its trimmed value, when non-empty, goes to ORV_CLIENT
// before the body runs (lifecycleApplyClientFlag).
void lifecycleBindClientFlag(cmdline::Command& cmd, std::string* value);
void lifecycleApplyClientFlag(std::string_view value);
// Sets ORV_CLIENT to "claude-code" when it is unset or empty.
void lifecycleEnsureClient();
// ORV_CLIENT, or "claude-code" when empty.
std::string lifecycleClient();

// The first key whose value is a non-empty string (a number), in key order;
// empty (none) when no key qualifies or obj is not an object.
// Standard input is read as a sorted document (base::json::Json).
std::string lifecycleStrField(const base::json::Json& obj,
                              std::initializer_list<std::string_view> keys);
std::optional<double> lifecycleNumberField(const base::json::Json& obj,
                                           std::initializer_list<std::string_view> keys);

// ORV_SERVE_PORT when, trimmed, it is a decimal integer above 0; else 5599.
int lifecycleServePort();
// "http://127.0.0.1:<lifecycleServePort>".
std::string lifecycleDashboardURL();
// The "token" member of <data home>/dashboard.token when the file is a JSON
// object that decodes with a text token; empty otherwise.
std::string lifecycleReadDashboardToken();
// POST with Content-Type application/json and the token header when there is
// a token, sent only when the listener on the URL's port is our own user's
// (base::http::RequireOwnLocalListener). Nothing is reported.
void lifecyclePostJSON(const std::string& url, const std::string& body,
                       std::chrono::milliseconds deadline);
// One POST under the deadline (no body when body is none), sent only to a
// listener of our own user when the URL is on this machine; the answer is
// discarded and every failure ignored.
void lifecyclePostWithHeaders(const std::string& url, const std::optional<std::string>& body,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              std::chrono::milliseconds deadline);
// GET <base>/api/health without the token answers 2xx within the deadline,
// from a listener of our own user.
bool lifecycleDashboardUp(const std::string& base, std::chrono::milliseconds deadline);

// Writes the "__session" audit row for an event object (JSON text) through
// a store opened and closed here; the row's session is session_id, else
// ORV_SESSION_ID. Silent when the store does not open or the write fails.
void lifecycleWriteAuditRow(const std::string& event_json, const std::string& session_id);
// A version-4 UUID; "%016x-%016x" of two Unix nanosecond readings when the
// random source fails.
std::string lifecycleNewUUID();
// Compact JSON with <, > and & left as they are; none when it cannot encode.
std::optional<std::string> lifecycleCompactJSON(const base::json::Json& value);
// The session id without "-", cut to its first 8 bytes.
std::string lifecycleAgentIDFromSessionID(std::string_view session_id);

// {"lifecycle":[{agent_id, client, event, session_id (null when empty),
// session_key, ts_ms}]}, members sorted.
std::string lifecycleNoticeJSON(std::string_view event, std::string_view session_id,
                                int64_t ts_ms);

// ---- post-eval ----

// (UTF-16 code units of text + 2) / 4; an invalid UTF-8 byte counts as one.
int64_t lifecycleOutputTokens(std::string_view text);
// The text the token estimate is taken from: a string response as it is,
// anything else re-encoded compactly (members sorted, numbers in their
// shortest form); none for an absent or null response.
std::optional<std::string> lifecycleResponseText(const base::json::Json* response);
// "tool=...&path=..." for the sound cue, keys sorted, values form-encoded.
std::string lifecycleSfxQuery(std::string_view tool, const base::json::Json& tool_input);
// The sound-cue URL for ORV_SFX_PORT (8080 when empty); none when it does not
// name a loopback endpoint.
std::optional<std::string> lifecycleSfxURL(std::string_view query);

// ---- session-start ----

// Whether the session banner is shown for dir: ORV_SESSION_BANNER "0"/"1",
// else `session_banner` in [hook] of the project's config.toml beside the
// rules folder ("false" turns it off), else on.
bool lifecycleSessionBannerEnabled(const std::string& dir);
// (count, known): the store's rules when it holds any, else the rule headers
// of the rules folder above dir, else (0, whether the store opened).
std::pair<int64_t, bool> lifecycleResolveEffectiveRuleCount(const std::string& dir);
// The banner line, empty when the banner is off.
std::string lifecycleBuildSessionStartBanner(const std::string& dir);
// The knowledge digest of the rules folder above dir; empty when none.
std::string lifecycleBuildAmbientContext(const std::string& dir);
// {"hookSpecificOutput":{"additionalContext","hookEventName"},"systemMessage"},
// each only when non-empty; empty when both are.
std::string lifecycleSessionStartOutput(const std::string& digest, const std::string& banner);

namespace detail {
// A lifecycle command: binds --client; its run applies the flag, defaults the
// client when ensure_client, runs body and ends through exit with body's status.
std::unique_ptr<cmdline::Command> lifecycleCommand(cmdline::CommandSpec spec, bool ensure_client,
                                                   std::function<int(cmdline::Command&)> body,
                                                   lifecycleExitFunc exit);
// All of in; a read failure keeps what came before it.
std::string lifecycleReadAll(std::istream& in);
}  // namespace detail

}  // namespace orv::cli
