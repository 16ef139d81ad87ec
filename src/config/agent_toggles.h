// The per-agent hook and MCP toggles that the dashboard and the `agent`
// command keep in <data home>/agent-toggles.json: per agent, which hooks are
// on and, per MCP server, whether it is wired and with which tool groups.
// Reading only; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orv::config {

inline constexpr int kAgentTogglesVersion = 1;

struct McpToggleState {
  std::optional<bool> Enabled;  // absent when the file has no "enabled"
  std::vector<std::string> ToolGroups;
};

struct AgentToggleState {
  // hook id -> enabled; absent when the file has no "hooks" for the agent.
  std::optional<std::map<std::string, bool>> Hooks;
  std::map<std::string, McpToggleState> Mcp;  // by MCP server name
};

struct AgentTogglesFile {
  std::map<std::string, AgentToggleState> Agents;  // by agent id, possibly empty
};

// nullopt (and no error) when the file is missing. Errors name the file and
// tell how to reset it: unreadable, not valid JSON, or a version other than 1.
[[nodiscard]] base::Result<std::optional<AgentTogglesFile>> ReadGlobalAgentToggles();

}  // namespace orv::config
