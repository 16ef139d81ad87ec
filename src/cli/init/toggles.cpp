/*
 * Works out, for one agent, which lifecycle hooks to wire and whether and how to wire the
 * governance MCP server, and edits client JSON files to match. catalogRow gives the hooks and MCP
 * support an agent can have. initResolveAgentToggles narrows these by the flags or by the file
 * that initLoadAgentToggles loads. The resolved tool groups feed initApplyMcpToolGroups and
 * initSetMcpServersEntry, and initRemoveJSONMcpEntry drops the entry again.
 */
#include "cli/init/toggles.h"

#include <ostream>

#include "base/fs.h"
#include "base/text.h"
#include "cli/init/adapters.h"
#include "cli/init/hooks_common.h"

namespace orv::cli {

namespace {

struct AgentCatalogRow {
  std::vector<std::string> hookIds;
  bool mcp = false;
};

// The three Claude-style agents share the Claude hook event list, with SessionEnd left out for
// both codex names, and of these only the codex names get MCP. The other listed agents get MCP and
// no hooks; an unlisted agent gets neither.
AgentCatalogRow catalogRow(std::string_view agent) {
  AgentCatalogRow row;
  if (agent == "claude-code" || agent == "codex" || agent == "codex-desktop") {
    for (const auto& e : kInitClaudeHookEvents) {
      if (agent != "claude-code" && e.EventKey == "SessionEnd") continue;
      row.hookIds.emplace_back(e.EventKey);
    }
    row.mcp = agent != "claude-code";
    return row;
  }
  for (std::string_view a : {"cursor", "copilot", "gemini", "replit", "opencode", "antigravity",
                             "pi", "grok", "grok-bot"}) {
    if (agent == a) row.mcp = true;
  }
  return row;
}

}  // namespace

base::Result<std::optional<config::AgentTogglesFile>> initLoadAgentToggles() {
  auto toggles = config::ReadGlobalAgentToggles();
  if (!toggles) {
    return base::Fail(base::WrapText(
        toggles.error(), "init: cannot resolve adapter toggles — " + toggles.error().message() +
                             "\n[orv] Fix or delete the file above, then re-run orv init."));
  }
  return toggles;
}

std::vector<std::string> initParseMcpToolGroupsFlag(std::string_view text) {
  std::vector<std::string> groups;
  // Items are trimmed and empty ones dropped, so " core, ,extra " yields core and extra, and a
  // blank flag yields no groups.
  text = base::TrimSpace(text);
  if (text.empty()) return groups;
  for (const std::string& item : base::Split(text, ",")) {
    std::string_view p = base::TrimSpace(item);
    if (!p.empty()) groups.emplace_back(p);
  }
  return groups;
}

initResolvedToggles initResolveAgentToggles(std::string_view agent,
                                            const std::vector<std::string>& hookIds,
                                            bool mcpSupported,
                                            const std::optional<config::AgentTogglesFile>& toggles,
                                            const initFlags& flags) {
  // codex-desktop reads the toggles stored under codex.
  const std::string agentKey = agent == "codex-desktop" ? "codex" : std::string(agent);
  initResolvedToggles r;
  r.toolGroups = {"core"};
  const config::AgentToggleState* stored = nullptr;
  if (toggles) {
    if (auto it = toggles->Agents.find(agentKey); it != toggles->Agents.end()) stored = &it->second;
  }

  // The flag's set is intersected with the agent's hook ids; when the flag gives nullopt, hooks
  // stays nullopt, meaning every hook.
  if (flags.hooksExplicit) {
    EnabledHooks fromFlag = initEnabledHooksFromFlag(flags.hooks);
    if (fromFlag) {
      r.hooks.emplace();
      for (const auto& id : hookIds) {
        if (fromFlag->contains(id)) r.hooks->insert(id);
      }
    }
  } else if (stored != nullptr && stored->Hooks) {
    r.hooks.emplace();
    for (const auto& id : hookIds) {
      auto it = stored->Hooks->find(id);
      // Only a hook stored as false is dropped; an id the file does not list stays on.
      if (it == stored->Hooks->end() || it->second) r.hooks->insert(id);
    }
  }

  if (!mcpSupported) {
    r.mcpEnabled = false;
    r.toolGroups.clear();
    return r;
  }
  // An explicit flag returns here, so the stored MCP entry is not read; a flag that parses to no
  // groups keeps the default core.
  if (flags.mcpToolsExplicit) {
    std::vector<std::string> groups = initParseMcpToolGroupsFlag(flags.mcpTools);
    if (!groups.empty()) r.toolGroups = std::move(groups);
    return r;
  }
  if (stored != nullptr) {
    if (auto it = stored->Mcp.find(std::string(kInitMcpServerName)); it != stored->Mcp.end()) {
      // Each stored field overrides only when present: an unset Enabled keeps true and an empty
      // group list keeps core.
      if (it->second.Enabled) r.mcpEnabled = *it->second.Enabled;
      if (!it->second.ToolGroups.empty()) r.toolGroups = it->second.ToolGroups;
    }
  }
  return r;
}

initResolvedToggles initToggleStateFor(std::string_view agent,
                                       const std::optional<config::AgentTogglesFile>& toggles,
                                       const initFlags& flags) {
  const AgentCatalogRow row = catalogRow(agent);
  return initResolveAgentToggles(agent, row.hookIds, row.mcp, toggles, flags);
}

base::Status initRemoveJSONMcpEntry(const std::string& path, std::string_view containerKey,
                                    std::ostream& err) {
  auto text = base::ReadFile(path);
  // Each early Ok leaves the file untouched: missing or unparsable file, a root or container that
  // is not an object, or no orv-governance entry. The file is rewritten and the notice printed
  // only after a real erase.
  if (!text) return base::Ok();
  auto root = base::json::ParseTree(*text);
  if (!root || !root->IsObject()) return base::Ok();
  base::json::Node* container = root->Find(containerKey);
  if (container == nullptr || !container->IsObject() || !container->Erase(kInitMcpServerName)) {
    return base::Ok();
  }
  ORV_RETURN_IF_ERROR(initWriteJSONFile(path, *root));
  err << "[orv] MCP disabled by toggle — removed orv-governance from " << path << "\n";
  return base::Ok();
}

orvCommandSpec initApplyMcpToolGroups(const orvCommandSpec& spec,
                                      const std::vector<std::string>& groups) {
  // No groups leaves the launch command as resolved; groups core and extra append the single
  // argument --tools=core,extra.
  if (groups.empty()) return spec;
  orvCommandSpec out = spec;
  out.Args.push_back("--tools=" + base::Join(groups, ","));
  return out;
}

base::Status initSetMcpServersEntry(base::json::Node& root, std::string_view client,
                                    const std::vector<std::string>& groups) {
  // Resolving the command first means a failure returns before root is changed. An existing
  // mcpServers object is copied, so other servers' entries survive and only the orv-governance key
  // is replaced.
  ORV_ASSIGN_OR_RETURN(orvCommandSpec spec, resolveOrvCommandSpecGo(client));
  base::json::Node servers = base::json::Node::Object();
  if (const base::json::Node* existing = root.Find("mcpServers");
      existing != nullptr && existing->IsObject()) {
    servers = *existing;
  }
  servers.Set(kInitMcpServerName, initApplyMcpToolGroups(spec, groups).ToJSON());
  root.Set("mcpServers", std::move(servers));
  return base::Ok();
}

}  // namespace orv::cli
