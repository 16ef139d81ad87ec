// The small settings every evaluator and command reads before it acts:
// the calling AI client, fail-closed, the ask fallback, the guardrail level,
// rule-file protection, terminal governance, the global store and the
// dashboard's token authentication. Each answer is computed afresh from, in
// order of precedence, an ORV_ environment variable, a file in the data
// home, the configuration file and a built-in default; nothing is cached.
// Only WriteActiveClientPin writes. All functions are safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::config {

// The AI-client adapter names, in their fixed order; the only names the
// client pin accepts.
inline constexpr std::array<std::string_view, 13> KnownAdapters = {
    "claude-code", "cursor", "grok", "grok-bot", "copilot", "codex",   "gemini",
    "antigravity", "pi",     "aider", "opencode", "replit",  "generic"};

// The guardrail levels from least to most strict.
inline constexpr std::array<std::string_view, 5> GuardrailsLevels = {
    "monitor", "minimal", "balanced", "strict", "lockdown"};
inline constexpr std::string_view kDefaultGuardrailsLevel = "balanced";

bool IsKnownAdapter(std::string_view name);

// The configuration file: <data home>/config.toml when ORV_DESKTOP is set,
// else <project root>/.brindlecot/config.toml.
std::string configPath();

// The value of `key` in `[section]` of the configuration file, read by a
// line scanner: "#" lines and blank lines skipped, "name = value" lines
// counted in the section of the last "[...]" line (before any: the empty
// name), the first match wins. A trailing "#" comment is cut, except inside
// a quoted value; surrounding quote characters are stripped; escapes are not
// interpreted. The lines inside a multi-line string (three quotes of either
// kind) are text, never a header or a key. Empty when the file, the section
// or the key is missing.
std::string configValue(std::string_view section, std::string_view key);
// The same scan of the file at path.
std::string configValueAt(const std::string& path, std::string_view section, std::string_view key);

namespace detail {
// configValue's view of TOML multi-line strings: given the delimiter of one
// left open by the lines before (three double quotes, three single quotes,
// or empty), the delimiter still open after line (single-line strings and
// comments skipped).
std::string_view multilineStringOpenAfter(std::string_view line, std::string_view open);
}  // namespace detail

// The calling AI client: ORV_CLIENT (unchecked), else the pin in
// active-agent.txt, else environment fingerprints; empty when none.
std::string DetectClient();
// The pinned adapter name when it is one of KnownAdapters, else empty.
std::string ReadActiveClientPin();
// Pins name (a KnownAdapters name), or removes the pin for an empty name.
[[nodiscard]] base::Status WriteActiveClientPin(std::string_view name);

// Whether a call that no evaluator can judge is blocked (true by default).
bool FailClosed();
// "allow" or "deny": what an unanswered ask turns into ("deny" by default).
std::string AskFallback();
// One of GuardrailsLevels; a set but invalid ORV_GUARDRAILS_LEVEL gives the
// default without looking at the file.
std::string GuardrailsLevel();
// Whether evaluation protects the rule files (true by default).
bool HookRuleWriteEnforcement();
// Whether the governed terminal evaluates its commands (true by default).
bool TerminalGoverned();

// The [database] settings of the configuration file as far as they decide
// whether the global store applies.
struct GlobalStore {
  bool enabled = false;
  bool known = false;  // false when the file or its [database] table is unusable
};
GlobalStore GlobalStoreStatus();

// Whether the dashboard demands its token. Only ORV_DASHBOARD_TOKEN=disable
// or a dashboard-auth.json that reads as {"enabled": false} turns it off; a
// missing, unreadable, oversized or malformed file keeps it on.
bool DashboardAuthEnabled();
inline constexpr size_t kMaxDashboardAuthBytes = 65536;

}  // namespace orv::config
