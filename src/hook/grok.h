// Grok tool names and the governed-terminal evaluation switch. The Grok
// clients name their tools in their own words; GrokAliasTool and
// GrokBotAliasTool give the canonical names the rules speak of. By default
// the shell calls of the clients grok and grok-bot are let through
// unevaluated; the switch (a marker file, else the governed terminal's
// preferences) turns their evaluation on. Read anew on every call; no state.
#pragma once

#include <string>
#include <string_view>

namespace orv::hook {

std::string GrokAliasTool(std::string_view name);
std::string GrokBotAliasTool(std::string_view name);

// Whether shell calls of the Grok clients are evaluated.
bool TerminalEvalEnabled();
// Empty, "0", "no", "off" and "false" (trimmed, any case) mean off; the rest on.
bool parseTerminalEvalFlag(std::string_view text);
bool terminalEvalEnabledFromPrefs();

// True when the call must be let through unevaluated: the switch is off and
// the client is grok or grok-bot and the tool is a shell call.
bool ShouldSkipGrokTerminalEval(std::string_view client, std::string_view tool);

inline constexpr std::string_view kTerminalEvalDisabledReason =
    "terminal eval disabled (orv-eval-terminal=off)";

}  // namespace orv::hook
