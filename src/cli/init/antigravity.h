// The Antigravity adapter of `init`: the runtime interception files, two C
// sources that send every file open of the agent's processes to `orv eval`
// and fail closed (a preload interposer and a seccomp supervisor, compiled
// when a C compiler is on PATH), the user rules the user copies into
// Antigravity, the native hook entry in the project's .agents/hooks.json and
// the governance MCP server in <home>/.gemini/config/mcp_config.json (both
// through the JSON safe merge). Messages go to the given error stream.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsontree.h"

namespace orv::cli {

std::string antigravityUnifiedMcpConfigPath();
// The object stored under "orv-governance" in .agents/hooks.json.
base::json::Node antigravityHooksJSONEntry(const std::string& executable);
std::string antigravityUserRulesMd();
std::string antigravityHardDenialsSection();
// The body of a C string literal for text (no surrounding quotes).
std::string cEscapeStringLiteral(std::string_view text);
// The C code both sources share; childSetup runs in the `eval` child.
std::string antigravityCSecureCore(const std::string& executable, std::string_view childSetup);
std::string antigravityInterposerSource(const std::string& executable);
std::string antigravitySeccompSource(const std::string& executable);

[[nodiscard]] base::Status initInstallAntigravityWithToggles(
    const std::string& projectRoot, bool explicitChoice, bool mcpEnabled,
    const std::vector<std::string>& toolGroups, std::ostream& err);
// Best effort; never fails.
base::Status initUninstallAntigravity(const std::string& projectRoot, std::ostream& err);

}  // namespace orv::cli
