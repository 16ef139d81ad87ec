#include "cli/init/copilot.h"

#include <ostream>

#include "base/fs.h"
#include "base/text.h"
#include "cli/atomic_write.h"
#include "cli/init/hooks_common.h"
#include "cli/init/orv_command_spec.h"
#include "cli/init/toggles.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

using base::json::Node;

constexpr int kCopilotHookTimeoutSec = 30;
constexpr std::string_view kCopilotHookFile = "orv-governance.json";

constexpr std::string_view kCopilotMcpOn =
    "## ORV Governance (do not edit this section)\n"
    "\n"
    "A governance MCP server is active in this repository:\n"
    "\"**orv-governance**\". Before executing any tool call you MUST call the\n"
    "`orv_evaluate` MCP tool first, passing the tool name and its input as\n"
    "arguments.\n"
    "\n"
    "Decision handling:\n"
    "\n"
    "- **allow** / **log** — proceed with the tool call\n"
    "- **block** — refuse; explain the rule to the user\n"
    "- **force** — refuse; suggest the substitute command\n"
    "- **ask** — pause and ask the user for explicit approval\n"
    "\n"
    "This governance layer is managed by [Brindlecot orv](https://brindlecot.com).\n";

constexpr std::string_view kCopilotMcpOff =
    "## ORV Governance (do not edit this section)\n"
    "\n"
    "The **orv-governance** MCP server is currently DISABLED for this adapter\n"
    "(agent-toggles.json / --mcp-tools). Do NOT call an `orv_evaluate` MCP\n"
    "tool: it is not registered and the call will fail.\n"
    "\n"
    "Enforcement comes from `~/.copilot/hooks/orv-governance.json` (Copilot CLI\n"
    "native lifecycle hooks calling `orv hook copilot`), which the MCP toggle\n"
    "does not affect.\n"
    "\n"
    "To re-enable the MCP server, enable the MCP toggle in agent-toggles.json\n"
    "or the dashboard, then run `orv init --client=copilot`.\n"
    "\n"
    "This governance layer is managed by [Brindlecot orv](https://brindlecot.com).\n";

Node hookEntry() {
  Node entry = Node::Object();
  entry.Set("bash", Node::String(copilotHookCommand()));
  entry.Set("timeoutSec", Node::Int(kCopilotHookTimeoutSec));
  entry.Set("type", Node::String("command"));
  Node list = Node::Array();
  list.Append(std::move(entry));
  return list;
}

base::Status writeMCPJSON(const std::string& path, const std::vector<std::string>& mcpTools,
                          std::ostream& err) {
  ORV_ASSIGN_OR_RETURN(Node root, initReadJSONObjectFile(path));
  ORV_ASSIGN_OR_RETURN(Node * servers, initObjectMember(root, "servers", path));
  ORV_ASSIGN_OR_RETURN(orvCommandSpec spec, resolveOrvCommandSpecGo("copilot"));
  spec = initApplyMcpToolGroups(spec, mcpTools);
  Node entry = spec.ToJSON();  // command, args, env
  entry.Set("type", Node::String("stdio"));
  Node sorted = Node::Object();  // this file's entry is written in key order
  for (auto& [k, v] : entry.Members()) sorted.Set(k, std::move(v));
  servers->Set(kInitMcpServerName, std::move(sorted));
  ORV_RETURN_IF_ERROR(initWriteJSONFile(path, root));
  err << "[orv] ✓ " << path << "\n";
  return base::Ok();
}

base::Status install(const std::string& projectRoot, bool mcpEnabled,
                     const std::vector<std::string>& mcpTools, std::ostream& err) {
  const std::string vscode = base::JoinPath(projectRoot, ".vscode");
  ORV_RETURN_IF_ERROR(base::MkdirAll(vscode, 0755));
  const std::string mcp = base::JoinPath(vscode, "mcp.json");
  if (mcpEnabled) {
    ORV_RETURN_IF_ERROR(writeMCPJSON(mcp, mcpTools, err));
  } else {
    ORV_RETURN_IF_ERROR(initRemoveJSONMcpEntry(mcp, "servers", err));
    err << "[orv] MCP disabled by toggle — skipped .vscode/mcp.json registration.\n";
  }

  const std::string github = base::JoinPath(projectRoot, ".github");
  ORV_RETURN_IF_ERROR(base::MkdirAll(github, 0755));
  const std::string instructions = base::JoinPath(github, "copilot-instructions.md");
  ORV_ASSIGN_OR_RETURN(const std::string old, initReadTextIfPresent(instructions));
  const std::string block = copilotInstructionsBlock(mcpEnabled);
  const std::string text = old.find("ORV_GOVERNANCE_START") == std::string::npos
                               ? old + block
                               : copilotReplaceBlocks(old, block);
  if (text != old) {
    ORV_RETURN_IF_ERROR(initWriteUserFile(instructions, text));
    err << "[orv] ✓ " << instructions << "\n";
  }

  ORV_RETURN_IF_ERROR(writeCopilotHooksJSON(err));
  err << "[orv] Copilot adapter installed.\n";
  if (mcpEnabled) {
    err << "[orv] Restart VS Code (Copilot Chat) / your shell (Copilot CLI) to load the\n"
        << "[orv] orv-governance MCP server + Copilot CLI lifecycle hooks.\n";
  } else {
    err << "[orv] MCP disabled by toggle — Copilot CLI lifecycle hooks are still active,\n"
        << "[orv] but the orv-governance MCP server was NOT registered.\n";
  }
  return base::Ok();
}

}  // namespace

std::string copilotHookCommand() { return initOrvHookCommand("copilot"); }

std::string copilotInstructionsBlock(bool mcpEnabled) {
  return "\n" + std::string(kCopilotBlockStart) + "\n" +
         std::string(mcpEnabled ? kCopilotMcpOn : kCopilotMcpOff) + std::string(kCopilotBlockEnd) +
         "\n";
}

std::string copilotReplaceBlocks(std::string_view text, std::string_view replacement) {
  const std::string start = "\n" + std::string(kCopilotBlockStart);
  const std::string end = std::string(kCopilotBlockEnd) + "\n";
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t s = text.find(start, pos);
    if (s == std::string_view::npos) break;
    const size_t e = text.find(end, s + start.size());
    if (e == std::string_view::npos) break;
    // From the start marker nearest the end marker: an earlier stray start
    // marker and the text after it are the user's.
    s = text.rfind(start, e);
    out.append(text.substr(pos, s - pos));
    out.append(replacement);
    pos = e + end.size();
  }
  out.append(text.substr(pos));
  return out;
}

base::Status writeCopilotHooksJSON(std::ostream& err) {
  const std::string dir = base::JoinPath(config::Home(), ".copilot", "hooks");
  ORV_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  Node hooks = Node::Object();
  hooks.Set("postToolUse", hookEntry());
  hooks.Set("preToolUse", hookEntry());
  Node root = Node::Object();
  root.Set("hooks", std::move(hooks));
  root.Set("version", Node::Int(1));
  const std::string path = base::JoinPath(dir, kCopilotHookFile);
  ORV_RETURN_IF_ERROR(initWriteJSONFile(path, root));
  err << "[orv] ✓ " << path << "\n";
  return base::Ok();
}

base::Status initInstallCopilotWithToggles(const std::string& projectRoot, bool mcpEnabled,
                                           const std::vector<std::string>& mcpTools,
                                           std::ostream& err) {
  if (auto st = install(projectRoot, mcpEnabled, mcpTools, err); !st) {
    return base::FailWrap(st.error(), "copilot");
  }
  return base::Ok();
}

base::Status initUninstallCopilot(const std::string& projectRoot, std::ostream& err) {
  const std::string mcp = base::JoinPath(projectRoot, ".vscode", "mcp.json");
  if (initRemoveJSONKey(mcp, "servers", kInitMcpServerName)) {
    err << "[orv] Removed orv-governance from " << mcp << "\n";
  }

  const std::string instructions = base::JoinPath(projectRoot, ".github", "copilot-instructions.md");
  if (auto text = base::ReadFile(instructions)) {
    const std::string stripped = copilotReplaceBlocks(*text, "");
    if (stripped != *text && initWriteUserFile(instructions, stripped)) {
      err << "[orv] Removed ORV block from " << instructions << "\n";
    }
  }

  initRemoveFileReported(base::JoinPath(config::Home(), ".copilot", "hooks", kCopilotHookFile), err);
  return base::Ok();
}

}  // namespace orv::cli
