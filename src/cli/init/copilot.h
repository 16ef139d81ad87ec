// The Copilot adapter of `init`: the governance MCP server in the project's
// .vscode/mcp.json (Copilot Chat in VS Code), a marked governance block in
// .github/copilot-instructions.md, and the Copilot CLI hook file
// ~/.copilot/hooks/orv-governance.json that runs `orv hook copilot` before
// and after every tool use; and their removal. Messages go to the given
// error stream; single-threaded.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::cli {

inline constexpr std::string_view kCopilotBlockStart = "<!-- ORV_GOVERNANCE_START -->";
inline constexpr std::string_view kCopilotBlockEnd = "<!-- ORV_GOVERNANCE_END -->";

[[nodiscard]] base::Status initInstallCopilotWithToggles(const std::string& projectRoot,
                                                         bool mcpEnabled,
                                                         const std::vector<std::string>& mcpTools,
                                                         std::ostream& err);
// Best effort; always succeeds.
[[nodiscard]] base::Status initUninstallCopilot(const std::string& projectRoot, std::ostream& err);

std::string copilotHookCommand();
// Writes <home>/.copilot/hooks/orv-governance.json whole.
[[nodiscard]] base::Status writeCopilotHooksJSON(std::ostream& err);
// The instruction block of one MCP state: a line feed, the start marker, the
// text, the end marker and a line feed.
std::string copilotInstructionsBlock(bool mcpEnabled);
// Replaces every marked block of text by replacement (the empty string
// removes them); the markers count only with the line feeds around them.
std::string copilotReplaceBlocks(std::string_view text, std::string_view replacement);

}  // namespace orv::cli
