// The Replit adapter of `init`. Nothing runs on this machine: Replit Agent
// is governed through the hosted governance MCP endpoint. The adapter keeps a
// marked block in the project's replit.md (which Replit Agent loads) and,
// while MCP is on, a one-click install link for Replit's integration
// installer in .brindlecot/replit-install.url and .brindlecot/replit-install.md;
// and removes them again. The endpoint is only named, never called. Messages
// go to the given error stream; single-threaded.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::cli {

// The hosted governance MCP endpoint that the install link points Replit at.
inline constexpr std::string_view kReplitMcpBaseURL = "https://mcp.brindlecot.com/mcp";
inline constexpr std::string_view kReplitIntegrationsURL = "https://replit.com/integrations";
inline constexpr std::string_view kReplitBadgeURL =
    "https://replit.com/badge?caption=Add%20to%20Replit";
inline constexpr std::string_view kReplitDisplayName = "Brindlecot Governance";

[[nodiscard]] base::Status initInstallReplitWithToggles(const std::string& projectRoot,
                                                        bool mcpEnabled,
                                                        const std::vector<std::string>& mcpTools,
                                                        std::ostream& err);
// Best effort; always succeeds.
[[nodiscard]] base::Status initUninstallReplit(const std::string& projectRoot, std::ostream& err);

// <integrations page>?mcp=<query-escaped base64 of the compact JSON
// {baseUrl, displayName, headers}>; headers carry X-ORV-Tools when tool
// groups are given.
std::string buildReplitMcpInstallURL(const std::vector<std::string>& mcpTools);
// The replit.md block of one MCP state, markers included, with a final line feed.
std::string replitInstructionsBlock(bool mcpEnabled);

}  // namespace orv::cli
