// The Grok bot adapter of `init`, for an agent whose tool calls no client
// hook sees: Cursor lifecycle hooks running `orv hook grok-bot` in the
// project's .cursor/hooks.json (beside the Cursor adapter's own entries),
// the MCP server `orv-governance-grok-bot` in the project's and the user's
// .cursor/mcp.json, the rules file .cursor/rules/orv-grok-bot.mdc, and a
// marked block in AGENTS.md with the gate command the bot runs before each
// tool call; and their removal. Messages go to the given error stream;
// single-threaded.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::cli {

inline constexpr std::string_view kGrokBotMcpServerName = "orv-governance-grok-bot";
inline constexpr std::string_view kGrokBotBeginMarker = "<!-- ORV_GROK_BOT_BEGIN -->";
inline constexpr std::string_view kGrokBotEndMarker = "<!-- ORV_GROK_BOT_END -->";

[[nodiscard]] base::Status initInstallGrokBotWithToggles(const std::string& projectRoot,
                                                         bool mcpEnabled,
                                                         const std::vector<std::string>& mcpTools,
                                                         std::ostream& err);
// Best effort; always succeeds.
[[nodiscard]] base::Status initUninstallGrokBot(const std::string& projectRoot, std::ostream& err);

std::string grokBotHookCommand();
// The AGENTS.md block, from the BEGIN marker through the END marker and its
// line feed.
std::string grokBotAgentsBlock();
// Moves the block to the end of the file at path (created when missing).
[[nodiscard]] base::Status grokBotWriteAgentsBlock(const std::string& path, std::ostream& err);

}  // namespace orv::cli
