// Verdict output of `hook eval`: the text form (Claude Code's PreToolUse
// contract: exit 0 or 2, the reason on standard error, a hook object on
// standard output to hand a decision to the client's prompt or add
// context) and the JSON form (one verdict line, for callers that interpret
// it themselves). An ask is first put to a person through the dashboard.
// Every function returns the exit code instead of ending the process.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "hook/hook.h"
#include "wire/wire.h"

namespace orv::hook {

inline constexpr std::string_view kDefaultAskReason = "Approval required";
inline constexpr std::string_view kDefaultBlockReason = "Blocked by Brindlecot governance";
// The dashboard wait for an ask: 20 s by default, at most 45 s.
inline constexpr int kAskWaitDefaultMs = 20000;
inline constexpr int kAskWaitCapMs = 45000;

int handleDecision(const wire::EvalResult& verdict, const wire::Request& req,
                   const EvalOptions& opts, std::FILE* out, std::FILE* err);
int handleDecisionJSON(const wire::EvalResult& verdict, const wire::Request& req,
                       const EvalOptions& opts, std::FILE* out);

// {"decision","reason","source"} and a line feed.
void emitVerdictJSON(std::FILE* out, std::string_view decision, std::string_view reason,
                     std::string_view source);
// The two hook output objects, keys in lexical order, one line each.
void emitHookAskOutput(std::FILE* out, std::string_view reason);
void emitHookContextOutput(std::FILE* out, std::string_view context);

// "allow" only for the exact word "allow" (the flag's value, else the
// configured fallback); "block" otherwise.
std::string resolveAskFallback(std::string_view flag_value);

// The hint line printed after a degraded warning.
std::string_view degradedHint(std::string_view degraded_reason);

// "allow", "block", or nullopt when the dashboard gave no decision.
std::optional<std::string> askDashboard(const wire::EvalResult& verdict, const wire::Request& req);

}  // namespace orv::hook
