// Per-client toggles applied at install time: which lifecycle hooks to
// wire, whether to wire the governance MCP server and with which tool
// groups. The --hooks / --mcp-tools flags (when given) win over the stored
// agent-toggles.json, which wins over the defaults (every hook, MCP on,
// group "core"). Resolution cannot fail; single-threaded.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/init/init.h"
#include "cli/init/claude.h"
#include "cli/init/orv_command_spec.h"
#include "config/agent_toggles.h"

namespace orv::cli {

inline constexpr std::string_view kInitMcpServerName = "orv-governance";

struct initResolvedToggles {
  EnabledHooks hooks;  // nullopt: every hook of the agent
  bool mcpEnabled = true;
  std::vector<std::string> toolGroups;  // empty only for an agent without MCP
};

// The stored toggles; an unreadable, invalid or unknown-version file stops
// init with the reader's message and how to recover.
[[nodiscard]] base::Result<std::optional<config::AgentTogglesFile>> initLoadAgentToggles();
initResolvedToggles initToggleStateFor(std::string_view agent,
                                       const std::optional<config::AgentTogglesFile>& toggles,
                                       const initFlags& flags);
initResolvedToggles initResolveAgentToggles(std::string_view agent,
                                            const std::vector<std::string>& hookIds,
                                            bool mcpSupported,
                                            const std::optional<config::AgentTogglesFile>& toggles,
                                            const initFlags& flags);
std::vector<std::string> initParseMcpToolGroupsFlag(std::string_view text);
// Drops the orv-governance entry from the object under containerKey of a
// JSON file; a missing or unparsable file is nothing to do.
[[nodiscard]] base::Status initRemoveJSONMcpEntry(const std::string& path,
                                                  std::string_view containerKey,
                                                  std::ostream& err);
orvCommandSpec initApplyMcpToolGroups(const orvCommandSpec& spec,
                                      const std::vector<std::string>& groups);
// Puts the launch command of client (tool groups applied) under
// mcpServers.orv-governance of root; an mcpServers that is not an object is
// replaced. Fails, changing nothing, when the launch command cannot be resolved.
[[nodiscard]] base::Status initSetMcpServersEntry(base::json::Node& root, std::string_view client,
                                                  const std::vector<std::string>& groups);

}  // namespace orv::cli
