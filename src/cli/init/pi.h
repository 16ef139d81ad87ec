// The Pi adapter of `init`: Pi is governed by the runtime interception files
// it is started with, and gets the governance MCP server `orv-governance` in
// its user-level <home>/.pi/mcp.json. Messages go to the given error stream.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"

namespace orv::cli {

std::string piMcpConfigPath();

// An mcp.json that is not one clean JSON object is refused, unchanged.
[[nodiscard]] base::Status initInstallPiWithToggles(const std::string& projectRoot,
                                                    bool mcpEnabled,
                                                    const std::vector<std::string>& toolGroups,
                                                    std::ostream& err);
// Best effort: the interception files and the orv-governance entry go;
// never fails.
base::Status initUninstallPi(const std::string& projectRoot, std::ostream& err);

}  // namespace orv::cli
