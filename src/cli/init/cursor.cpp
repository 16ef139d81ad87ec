#include "cli/init/cursor.h"

#include <cmath>
#include <limits>
#include <ostream>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/atomic_write.h"
#include "cli/init/hooks_common.h"
#include "cli/init/orv_command_spec.h"
#include "cli/init/toggles.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

using base::json::Node;

constexpr std::string_view kCursorOwnSuffix = "hook cursor";
constexpr std::string_view kCursorRulesFile = "orv-governance.mdc";

constexpr std::string_view kCursorRulesHead =
    "---\n"
    "description: ORV Governance integration — evaluate tool calls before execution\n"
    "globs:\n"
    "alwaysApply: true\n"
    "---\n"
    "\n"
    "## ORV Governance (do not edit this section)\n"
    "\n";

constexpr std::string_view kCursorRulesTail =
    "This governance layer is managed by [Brindlecot orv](https://brindlecot.com).\n"
    "Run `orv init --client=cursor` to refresh these instructions.\n";

constexpr std::string_view kCursorRulesMcpOn =
    "This project is governed by the **orv-governance** MCP server, which is active\n"
    "in this workspace.\n"
    "\n"
    "Before executing ANY tool call (run_terminal_command, edit_file, create_file,\n"
    "read_file, codebase_search, grep_search, file_search, list_dir, web_search)\n"
    "you MUST first call the `orv_evaluate` MCP tool, passing the tool name and\n"
    "its input:\n"
    "\n"
    "```json\n"
    "{\"tool\": \"run_terminal_command\", \"input\": {\"command\": \"npm test\"}}\n"
    "```\n"
    "\n"
    "Decision handling:\n"
    "- **allow** / **log** — proceed with the tool call\n"
    "- **block** — refuse; explain the rule ID and message to the user\n"
    "- **force** — refuse; suggest the substitute command from the rule\n"
    "- **ask** — pause and ask the user for explicit approval\n"
    "\n";

constexpr std::string_view kCursorRulesMcpOff =
    "The `orv-governance` MCP server is currently DISABLED for this adapter\n"
    "(agent-toggles.json / --mcp-tools). Do NOT call an `orv_evaluate` MCP tool:\n"
    "it is not registered and the call fails.\n"
    "\n"
    "Enforcement for Cursor in this configuration comes from `.cursor/hooks.json`\n"
    "(native lifecycle hooks), which run before and after every tool call.\n"
    "\n"
    "To turn the MCP server back on, enable it in agent-toggles.json or the\n"
    "dashboard, then run `orv init --client=cursor`.\n"
    "\n";

// version is kept when it is a JSON number (an integer part only), else 1.
Node hooksVersion(const Node* v) {
  if (v == nullptr || !v->IsNumber()) return Node::Int(1);
  const std::string& lit = v->Text();
  if (lit.find_first_of(".eE") == std::string::npos) return *v;
  double d = 0;
  if (!base::ParseFloat(lit, &d) || !std::isfinite(d)) return Node::Int(1);
  d = std::trunc(d);
  if (std::fabs(d) < 9.0e18) return Node::Int(static_cast<long long>(d));
  return Node::Number(fmt::format("{:.0f}", d));
}

Node ownHookEntry(const std::string& command, bool failClosed) {
  Node entry = Node::Object();
  entry.Set("command", Node::String(command));
  if (failClosed) entry.Set("failClosed", Node::Bool(true));
  entry.Set("timeout", Node::Int(kCursorHookTimeoutSec));
  return entry;
}

std::string rulesText(bool mcpEnabled) {
  return std::string(kCursorRulesHead) +
         std::string(mcpEnabled ? kCursorRulesMcpOn : kCursorRulesMcpOff) +
         std::string(kCursorRulesTail);
}

base::Status writeMCPJSON(const std::string& path, bool mcpEnabled,
                          const std::vector<std::string>& mcpTools, std::ostream& err) {
  if (!mcpEnabled) {
    ORV_RETURN_IF_ERROR(initRemoveJSONMcpEntry(path, "mcpServers", err));
    err << "[orv] MCP disabled by toggle — skipped " << path << " registration.\n";
    return base::Ok();
  }
  ORV_RETURN_IF_ERROR(cursorSetMCPServer(path, kInitMcpServerName, "cursor", mcpTools));
  err << "[orv] ✓ " << path << "\n";
  return base::Ok();
}

base::Status install(const std::string& projectRoot, bool mcpEnabled,
                     const std::vector<std::string>& mcpTools, std::ostream& err) {
  const std::string cursorDir = base::JoinPath(projectRoot, ".cursor");
  ORV_RETURN_IF_ERROR(base::MkdirAll(cursorDir, 0755));
  ORV_RETURN_IF_ERROR(writeMCPJSON(base::JoinPath(cursorDir, "mcp.json"), mcpEnabled, mcpTools, err));
  const std::string homeDir = base::JoinPath(config::Home(), ".cursor");
  ORV_RETURN_IF_ERROR(base::MkdirAll(homeDir, 0755));
  ORV_RETURN_IF_ERROR(writeMCPJSON(base::JoinPath(homeDir, "mcp.json"), mcpEnabled, mcpTools, err));

  const std::string rulesDir = base::JoinPath(cursorDir, "rules");
  ORV_RETURN_IF_ERROR(base::MkdirAll(rulesDir, 0755));
  const std::string rules = base::JoinPath(rulesDir, kCursorRulesFile);
  ORV_RETURN_IF_ERROR(atomicWriteMode(rules, rulesText(mcpEnabled), 0644));
  err << "[orv] ✓ " << rules << "\n";

  ORV_RETURN_IF_ERROR(cursorMergeHooksJSON(cursorDir, cursorHookCommand(), kCursorOwnSuffix, err));
  ORV_RETURN_IF_ERROR(cursorApplyNetworkEgressSandbox(cursorDir, err));
  err << "[orv] Cursor adapter installed.\n"
      << "[orv] Restart Cursor to load the orv-governance MCP server + lifecycle hooks.\n"
      << "[orv] Lifecycle hooks require Cursor 1.7+ (.cursor/hooks.json). On older\n"
      << "[orv] builds the hooks file is ignored and the MCP + .mdc path still applies.\n";
  return base::Ok();
}

}  // namespace

std::string cursorHookCommand() { return initOrvHookCommand("cursor"); }

bool cursorIsHookEntryEndingWith(const Node& value, std::string_view suffix) {
  if (!value.IsObject()) return false;
  const Node* cmd = value.Find("command");
  return cmd != nullptr && cmd->IsString() && base::TrimSpace(cmd->Text()).ends_with(suffix);
}

bool cursorIsOrvHookEntry(const Node& value) {
  return cursorIsHookEntryEndingWith(value, kCursorOwnSuffix);
}

base::Status cursorSetMCPServer(const std::string& path, std::string_view server,
                                std::string_view client, const std::vector<std::string>& mcpTools) {
  ORV_ASSIGN_OR_RETURN(Node root, initReadJSONObjectFile(path));
  ORV_ASSIGN_OR_RETURN(Node * servers, initObjectMember(root, "mcpServers", path));
  ORV_ASSIGN_OR_RETURN(orvCommandSpec spec, resolveOrvCommandSpecGo(client));
  servers->Set(server, initApplyMcpToolGroups(spec, mcpTools).ToJSON());
  return initWriteJSONFile(path, root);
}

base::Status cursorMergeHooksJSON(const std::string& cursorDir, const std::string& command,
                                  std::string_view ownSuffix, std::ostream& err) {
  const std::string path = base::JoinPath(cursorDir, "hooks.json");
  ORV_ASSIGN_OR_RETURN(Node root, initReadJSONObjectFile(path));
  ORV_ASSIGN_OR_RETURN(Node * hooks, initObjectMember(root, "hooks", path));
  for (const cursorHookEvent& ev : kCursorHookEvents) {
    Node list = Node::Array();
    if (const Node* existing = hooks->Find(ev.name)) {
      if (!existing->IsArray()) {
        return base::Failf("{}: hooks.{} is not a JSON list — refusing to overwrite it", path,
                           ev.name);
      }
      for (const Node& item : existing->Items()) {
        if (!cursorIsHookEntryEndingWith(item, ownSuffix)) list.Append(item);
      }
    }
    list.Append(ownHookEntry(command, ev.failClosed));
    hooks->Set(ev.name, std::move(list));
  }
  Node version = hooksVersion(root.Find("version"));
  root.Set("version", std::move(version));
  ORV_RETURN_IF_ERROR(initWriteJSONFile(path, root));
  err << "[orv] ✓ " << path << "\n";
  return base::Ok();
}

void cursorRemoveOwnHooks(const std::string& path, std::string_view ownSuffix, std::ostream& err) {
  auto text = base::ReadFile(path);
  if (!text) return;
  auto root = base::json::ParseTree(*text);
  if (!root || !root->IsObject()) return;
  Node* hooks = root->Find("hooks");
  if (hooks == nullptr || !hooks->IsObject()) return;
  bool dropped = false;
  std::vector<Node::Member> kept;
  for (Node::Member& m : hooks->Members()) {
    if (m.second.IsArray()) {
      std::vector<Node> items;
      for (Node& item : m.second.Items()) {
        if (cursorIsHookEntryEndingWith(item, ownSuffix)) {
          dropped = true;
        } else {
          items.push_back(std::move(item));
        }
      }
      if (items.empty()) continue;
      m.second.Items() = std::move(items);
    }
    kept.push_back(std::move(m));
  }
  if (!dropped) return;
  hooks->Members() = std::move(kept);
  // The file goes only when nothing but the program's own keys is left in it;
  // other top-level keys are the user's and keep the file.
  bool onlyOurs = hooks->Members().empty();
  for (const Node::Member& m : root->Members()) {
    onlyOurs = onlyOurs && (m.first == "hooks" || m.first == "version");
  }
  if (onlyOurs) {
    if (base::RemoveFile(path)) err << "[orv] Removed " << path << "\n";
    return;
  }
  if (initWriteJSONFile(path, *root)) err << "[orv] Removed ORV hooks from " << path << "\n";
}

void cursorRemoveMCPServer(const std::string& path, std::string_view server, std::ostream& err) {
  if (initRemoveJSONKey(path, "mcpServers", server)) {
    err << "[orv] Removed " << server << " from " << path << "\n";
  }
}

base::Status cursorApplyNetworkEgressSandbox(const std::string& cursorDir, std::ostream& err) {
  if (base::Getenv("ORV_CURSOR_NETWORK_SANDBOX") == "0") return base::Ok();
  const std::string path = base::JoinPath(cursorDir, "sandbox.json");
  ORV_ASSIGN_OR_RETURN(Node root, initReadJSONObjectFile(path));
  ORV_ASSIGN_OR_RETURN(Node * policy, initObjectMember(root, "networkPolicy", path));

  std::vector<std::string> allow;
  auto add = [&](std::string_view entry) {
    for (const auto& a : allow) {
      if (a == entry) return;
    }
    allow.emplace_back(entry);
  };
  if (const Node* old = policy->Find("allow"); old != nullptr && old->IsArray()) {
    for (const Node& v : old->Items()) {
      if (v.IsString()) add(v.Text());
    }
  }
  for (const std::string& item : base::Split(base::Getenv("ORV_CURSOR_NETWORK_ALLOW"), ",")) {
    std::string_view entry = base::TrimSpace(item);
    if (!entry.empty()) add(entry);
  }
  std::string def = "deny";
  if (const Node* old = policy->Find("default");
      old != nullptr && old->IsString() && (old->Text() == "allow" || old->Text() == "deny")) {
    def = old->Text();
  }
  Node list = Node::Array();
  for (const auto& a : allow) list.Append(Node::String(a));
  policy->Set("default", Node::String(def));
  policy->Set("allow", std::move(list));
  ORV_RETURN_IF_ERROR(initWriteJSONFile(path, root));
  err << "[orv] ✓ " << path << " (network egress: default=" << def << ", " << allow.size()
      << " allowed)\n";
  return base::Ok();
}

base::Status initInstallCursorWithToggles(const std::string& projectRoot, bool mcpEnabled,
                                          const std::vector<std::string>& mcpTools,
                                          std::ostream& err) {
  if (auto st = install(projectRoot, mcpEnabled, mcpTools, err); !st) {
    return base::FailWrap(st.error(), "cursor");
  }
  return base::Ok();
}

base::Status initUninstallCursor(const std::string& projectRoot, std::ostream& err) {
  const std::string cursorDir = base::JoinPath(projectRoot, ".cursor");
  cursorRemoveMCPServer(base::JoinPath(cursorDir, "mcp.json"), kInitMcpServerName, err);
  cursorRemoveMCPServer(base::JoinPath(config::Home(), ".cursor", "mcp.json"), kInitMcpServerName,
                        err);
  initRemoveFileReported(base::JoinPath(cursorDir, "rules", kCursorRulesFile), err);
  cursorRemoveOwnHooks(base::JoinPath(cursorDir, "hooks.json"), kCursorOwnSuffix, err);
  return base::Ok();
}

}  // namespace orv::cli
