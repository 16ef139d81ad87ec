#include "cli/init/grok_bot.h"

#include <ostream>

#include "base/fs.h"
#include "base/text.h"
#include "cli/atomic_write.h"
#include "cli/init/cursor.h"
#include "cli/init/hooks_common.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

using base::json::Node;

constexpr std::string_view kGrokBotOwnSuffix = "hook grok-bot";
constexpr std::string_view kGrokBotRulesFile = "orv-grok-bot.mdc";

// The gate takes the call on standard input from a quoted here-document:
// nothing in it is expanded by the shell, and a JSON-escaped value cannot
// hold a line feed, so it cannot end the document early either.
constexpr std::string_view kGrokBotRules =
    "---\n"
    "description: ORV Governance for Grok Bot — evaluate EVERY tool call before it runs\n"
    "globs:\n"
    "alwaysApply: true\n"
    "---\n"
    "\n"
    "## ORV Governance — Grok Bot (do not edit this section)\n"
    "\n"
    "You are a Grok Bot or another unhooked agent: Claude Code PreToolUse hooks do\n"
    "NOT see your tools. You MUST evaluate every tool call against Brindlecot Orv\n"
    "BEFORE it runs, including Shell, CopyFromBox, CopyToBox, Write, Read, WebFetch,\n"
    "WebSearch and browser or computer-use tools.\n"
    "\n"
    "### Required pre-tool gate\n"
    "\n"
    "1. Call the `orv_evaluate` MCP tool on the server **orv-governance-grok-bot**, OR\n"
    "2. pipe the call as JSON to `orv hook grok-bot`:\n"
    "\n"
    "```bash\n"
    "orv hook grok-bot <<'ORV_EOF'\n"
    "{\"tool\":\"<ToolName>\",\"input\":{...}}\n"
    "ORV_EOF\n"
    "```\n"
    "\n"
    "Write every value JSON-escaped (`\\\"` for a quote, `\\\\` for a backslash, `\\n`\n"
    "for a line break), so the call stays on one line.\n"
    "\n"
    "### Tool mapping (dest path is a WRITE)\n"
    "\n"
    "- Shell / AwaitShell → execution (the command string). Not \"a human\".\n"
    "- CopyFromBox → write; destination `computer_path` (the Mac/checkout path)\n"
    "- CopyToBox → write; destination `box_path`\n"
    "- Write / Edit → write; destination `path`\n"
    "- WebFetch / WebSearch / browser → network\n"
    "\n"
    "If the destination is under `.brindlecot/rules/` the gate DENYs. Do not run\n"
    "`orv rule sync`, `orv rule install`, `orv hub pull` or `orv_write_rule`: those\n"
    "are human-only.\n"
    "\n"
    "Decision handling:\n"
    "- **allow** / **log** — proceed with the tool call\n"
    "- **block** / **deny** — refuse; explain the rule ID and message\n"
    "- **ask** — pause and wait for a human (dashboard or TTY)\n"
    "\n"
    "This governance layer is managed by [Brindlecot orv](https://brindlecot.com).\n"
    "Run `orv init --client=grok-bot` to refresh these instructions.\n";

constexpr std::string_view kGrokBotAgentsBody =
    "## ORV Governance — Grok Bot (do not edit this section)\n"
    "\n"
    "Before every Shell, CopyFromBox, CopyToBox, Write, or browser tool call, eval:\n"
    "\n"
    "```bash\n"
    "orv hook grok-bot <<'ORV_EOF'\n"
    "{\"tool\":\"Shell\",\"input\":{\"command\":\"<cmd>\"}}\n"
    "ORV_EOF\n"
    "orv hook grok-bot <<'ORV_EOF'\n"
    "{\"tool\":\"CopyFromBox\",\"input\":{\"computer_path\":\"<dest>\"}}\n"
    "ORV_EOF\n"
    "```\n"
    "\n"
    "Write `<cmd>` and `<dest>` JSON-escaped (`\\\"` for a quote, `\\\\` for a\n"
    "backslash, `\\n` for a line break), so each call stays on one line.\n"
    "\n"
    "CopyFromBox destination (`computer_path`) is a **write**; drops into\n"
    "`.brindlecot/rules/` are DENY; `orv rule sync` from this agent is DENY;\n"
    "a human in a real TTY can still change rules.\n"
    "\n"
    "Refresh: `orv init --client=grok-bot`\n";

std::string_view trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// The span of the block: an END after a BEGIN, from the last BEGIN before
// that END (a stray BEGIN earlier in the file, left by an edit, is the
// user's text and stays); npos when there is no such pair.
std::pair<size_t, size_t> blockSpan(std::string_view text) {
  const size_t first = text.find(kGrokBotBeginMarker);
  if (first == std::string_view::npos) return {first, first};
  const size_t end = text.find(kGrokBotEndMarker, first);
  if (end == std::string_view::npos) return {end, end};
  const size_t begin = text.rfind(kGrokBotBeginMarker, end);
  return {begin, end + kGrokBotEndMarker.size()};
}

base::Status writeMCPJSON(const std::string& path, bool mcpEnabled,
                          const std::vector<std::string>& mcpTools, std::ostream& err) {
  if (mcpEnabled) {
    ORV_RETURN_IF_ERROR(cursorSetMCPServer(path, kGrokBotMcpServerName, "grok-bot", mcpTools));
    err << "[orv] ✓ " << path << " (" << kGrokBotMcpServerName << ")\n";
    return base::Ok();
  }
  ORV_ASSIGN_OR_RETURN(Node root, initReadJSONObjectFile(path));
  ORV_ASSIGN_OR_RETURN(Node * servers, initObjectMember(root, "mcpServers", path));
  servers->Erase(kGrokBotMcpServerName);
  return initWriteJSONFile(path, root);
}

base::Status install(const std::string& projectRoot, bool mcpEnabled,
                     const std::vector<std::string>& mcpTools, std::ostream& err) {
  const std::string cursorDir = base::JoinPath(projectRoot, ".cursor");
  ORV_RETURN_IF_ERROR(base::MkdirAll(cursorDir, 0755));
  ORV_RETURN_IF_ERROR(cursorMergeHooksJSON(cursorDir, grokBotHookCommand(), kGrokBotOwnSuffix, err));
  ORV_RETURN_IF_ERROR(writeMCPJSON(base::JoinPath(cursorDir, "mcp.json"), mcpEnabled, mcpTools, err));
  const std::string homeDir = base::JoinPath(config::Home(), ".cursor");
  ORV_RETURN_IF_ERROR(base::MkdirAll(homeDir, 0755));
  ORV_RETURN_IF_ERROR(writeMCPJSON(base::JoinPath(homeDir, "mcp.json"), mcpEnabled, mcpTools, err));

  const std::string rulesDir = base::JoinPath(cursorDir, "rules");
  ORV_RETURN_IF_ERROR(base::MkdirAll(rulesDir, 0755));
  const std::string rules = base::JoinPath(rulesDir, kGrokBotRulesFile);
  ORV_RETURN_IF_ERROR(atomicWriteMode(rules, kGrokBotRules, 0644));
  err << "[orv] ✓ " << rules << "\n";

  ORV_RETURN_IF_ERROR(grokBotWriteAgentsBlock(base::JoinPath(projectRoot, "AGENTS.md"), err));
  err << "[orv] Grok Bot adapter installed.\n"
      << "[orv] Hook-up: orv hook grok-bot  +  MCP orv-governance-grok-bot  +  .cursor/hooks.json "
         "(failClosed).\n"
      << "[orv] Restart Cursor/Grok Bot so the MCP server and lifecycle hooks load.\n";
  return base::Ok();
}

}  // namespace

std::string grokBotHookCommand() { return initOrvHookCommand("grok-bot"); }

std::string grokBotAgentsBlock() {
  return std::string(kGrokBotBeginMarker) + "\n" + std::string(kGrokBotAgentsBody) +
         std::string(kGrokBotEndMarker) + "\n";
}

base::Status grokBotWriteAgentsBlock(const std::string& path, std::ostream& err) {
  ORV_ASSIGN_OR_RETURN(std::string text, initReadTextIfPresent(path));
  if (auto [begin, end] = blockSpan(text); begin != std::string::npos) {
    text = std::string(trimTrailingNewlines(std::string_view(text).substr(0, begin))) + "\n" +
           text.substr(end);
  }
  text = std::string(trimTrailingNewlines(text));
  if (!text.empty()) text += "\n\n";
  text += grokBotAgentsBlock();
  ORV_RETURN_IF_ERROR(initWriteUserFile(path, text));
  err << "[orv] ✓ " << path << "\n";
  return base::Ok();
}

base::Status initInstallGrokBotWithToggles(const std::string& projectRoot, bool mcpEnabled,
                                           const std::vector<std::string>& mcpTools,
                                           std::ostream& err) {
  if (auto st = install(projectRoot, mcpEnabled, mcpTools, err); !st) {
    return base::FailWrap(st.error(), "grok-bot");
  }
  return base::Ok();
}

base::Status initUninstallGrokBot(const std::string& projectRoot, std::ostream& err) {
  const std::string cursorDir = base::JoinPath(projectRoot, ".cursor");
  initRemoveFileReported(base::JoinPath(cursorDir, "rules", kGrokBotRulesFile), err);
  cursorRemoveMCPServer(base::JoinPath(cursorDir, "mcp.json"), kGrokBotMcpServerName, err);
  cursorRemoveMCPServer(base::JoinPath(config::Home(), ".cursor", "mcp.json"),
                        kGrokBotMcpServerName, err);
  cursorRemoveOwnHooks(base::JoinPath(cursorDir, "hooks.json"), kGrokBotOwnSuffix, err);

  const std::string agents = base::JoinPath(projectRoot, "AGENTS.md");
  auto text = base::ReadFile(agents);
  if (!text) return base::Ok();
  auto [begin, end] = blockSpan(*text);
  if (begin == std::string::npos) return base::Ok();
  std::string rest = std::string(base::TrimSpace(text->substr(0, begin) + text->substr(end)));
  if (!rest.empty()) rest.push_back('\n');
  if (initWriteUserFile(agents, rest)) {
    err << "[orv] Removed Grok Bot block from " << agents << "\n";
  }
  return base::Ok();
}

}  // namespace orv::cli
