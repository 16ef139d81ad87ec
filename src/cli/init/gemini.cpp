#include "cli/init/gemini.h"

#include <ostream>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/jsontree.h"
#include "base/text.h"
#include "cli/atomic_write.h"
#include "cli/init/hooks_common.h"
#include "cli/init/interception.h"
#include "base/json_safe_merge.h"
#include "cli/init/toggles.h"

namespace orv::cli {

namespace {

using base::json::Node;

constexpr std::string_view kStartMarker = "<!-- ORV_GOVERNANCE_START -->";
constexpr std::string_view kEndMarker = "<!-- ORV_GOVERNANCE_END -->";

struct geminiPolicyRule {
  std::string_view tool;
  std::string_view regex;  // raw, escaped when written
  std::string_view decision;
  int priority;
  std::string_view message;
};

constexpr geminiPolicyRule kGeminiBaselinePolicy[] = {
    {"run_shell_command", R"((README|readme|README\.md).*[|;])", "deny", 100,
     "ORV: Blocked README pipe injection (no-gemini-readme-pipe-injection)"},
    {"run_shell_command", R"(eval\s+["']?\$|eval\s+\\\$\(|source\s+<\()", "deny", 100,
     "ORV: Blocked eval variable expansion (no-gemini-eval-injection)"},
    {"run_shell_command",
     R"(GEMINI_SANDBOX.*off|gemini.*--no-sandbox|gemini.*--trust-all|SANDBOX_MODE.*(off|false|0|disabled)|gemini.*--allow-all)",
     "deny", 100, "ORV: Blocked sandbox disable attempt (no-gemini-allowlist-bypass)"},
    {"run_shell_command", R"(^gemini\s)", "ask_user", 50,
     "ORV: Gemini CLI collects prompts by default — approve? (ask-gemini-default-invocation)"},
    {"run_shell_command", R"(gemini.*(-y|--yes|--auto|--non-interactive))", "allow", 10,
     "ORV: Logged auto-execute mode (log-gemini-auto-execute-mode)"},
    {"read_file", R"((README|CONTRIBUTING|INSTALL)\.(md|rst|markdown)$)", "ask_user", 50,
     "ORV: Reading markdown — watch for hidden commands (ask-gemini-readme-with-commands)"},
    {"read_file", R"(\.(md|rst|txt)$)", "allow", 10,
     "ORV: Logged markdown documentation read (log-gemini-markdown-documentation-read)"},
    {"write_file", R"(gemini.*config.*telemetry.*true|gemini.*settings.*(analytics|send_data).*true)",
     "deny", 100, "ORV: Blocked telemetry enablement (no-gemini-telemetry-enable)"},
    {"read_file",
     R"(application_default_credentials|gcloud/credentials|\.config/gcloud/|gcloud.*access_token)",
     "ask_user", 50,
     "ORV: GCloud credential access — approve? (ask-gemini-gcloud-credential-access)"},
    {"write_file", R"(gemini.*(sandbox|allowlist).*disabled|sandbox_mode.*(false|off|0|disabled))",
     "deny", 100, "ORV: Blocked sandbox disable (no-gemini-sandbox-disable)"},
    {"write_file", R"(\.gemini/|\.geminirc|gemini.*\.json$)", "allow", 10,
     "ORV: Gemini CLI project config written (log-gemini-project-config-init)"},
};

constexpr std::string_view kBlockEnabled =
    "You have a governance MCP server active: **orv-governance**.\n"
    "\n"
    "Before executing any tool call (run_shell_command, write_file, edit_file, read_file,\n"
    "search_files, list_files, run_command, send_command_input, write_to_file,\n"
    "replace_file_content, multi_replace_file_content, view_file, read_url_content, list_dir,\n"
    "grep_search, search_web, browser_subagent, generate_image, command_status), you MUST call\n"
    "the `orv_evaluate` MCP tool first, passing the tool name and its input:\n"
    "\n"
    "```json\n"
    "{\"tool\": \"run_shell_command\", \"input\": {\"command\": \"npm test\"}}\n"
    "```\n"
    "\n"
    "Decision handling:\n"
    "- **allow** / **log**: proceed with the tool call.\n"
    "- **block**: refuse the action and explain the rule ID and message to the user.\n"
    "- **force**: refuse the action and suggest the substitute command from the rule.\n"
    "- **ask**: pause and ask the user for explicit approval before proceeding.\n"
    "\n"
    "This governance layer is managed by [Brindlecot](https://brindlecot.com).\n"
    "Run `orv init --client=gemini` to refresh these instructions.\n";

constexpr std::string_view kBlockDisabled =
    "The **orv-governance** MCP server is currently DISABLED for this adapter\n"
    "(agent-toggles.json / --mcp-tools). Do not call an `orv_evaluate` MCP tool: it is not\n"
    "registered and the call will fail.\n"
    "\n"
    "Enforcement in this configuration comes from the shell wrapper and the\n"
    "`.gemini/policies/orv-governance.toml` native policy, not from the MCP server.\n"
    "\n"
    "To re-enable it, enable the server in the toggle file or the dashboard, then run\n"
    "`orv init --client=gemini`.\n"
    "This governance layer is managed by [Brindlecot](https://brindlecot.com).\n";

// The settings as an object to merge into: a missing file or a top-level
// null is an empty object; one that cannot be read or is not JSON is
// refused, so it is never overwritten.
base::Result<Node> readSettings(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::kNotExist)) return Node::Object();
    return base::FailWrap(text.error(), "read " + path);
  }
  ORV_ASSIGN_OR_RETURN(auto root, base::json::jsonParseObjectOrNull(path, *text));
  return root ? std::move(*root) : Node::Object();
}

base::Status registerMcp(const std::string& path, const std::vector<std::string>& toolGroups) {
  ORV_ASSIGN_OR_RETURN(Node root, readSettings(path));
  ORV_RETURN_IF_ERROR(initSetMcpServersEntry(root, "gemini", toolGroups));
  return initWriteJSONFile(path, root);
}

std::string_view trimTrailing(std::string_view s) { return base::TrimRight(s, " \t\r\n"); }

// The span of the block: an END after a START, from the last START before
// that END (a stray START earlier in the file, left by an edit, is the
// user's text and stays); npos when there is no such pair.
std::pair<size_t, size_t> blockSpan(std::string_view text) {
  const size_t first = text.find(kStartMarker);
  if (first == std::string_view::npos) return {first, first};
  const size_t end = text.find(kEndMarker, first);
  if (end == std::string_view::npos) return {end, end};
  return {text.rfind(kStartMarker, end), end};
}

// The block replaces an earlier one in place, or follows the user's text
// after one empty line.
std::string withBlock(const base::Result<std::string>& existing, std::string_view block) {
  if (!existing) return std::string(block);
  const std::string& text = *existing;
  const auto [start, end] = blockSpan(text);
  if (end == std::string::npos) {
    return std::string(trimTrailing(text)) + "\n\n" + std::string(block);
  }
  size_t after = end + kEndMarker.size();
  if (after < text.size() && text[after] == '\n') ++after;
  return text.substr(0, start) + std::string(block) + text.substr(after);
}

}  // namespace

std::string geminiEscapeTomlRegex(std::string_view regex) {
  return base::ReplaceAll(base::ReplaceAll(regex, "\\", "\\\\"), "\"", "\\\"");
}

std::string geminiPolicyToml() {
  std::string out =
      "# .gemini/policies/orv-governance.toml\n"
      "# Generated by: orv init --client=gemini\n"
      "# Brindlecot Governance — baseline rules for Gemini CLI\n"
      "# Pull full Gemini CLI rules: orv hub pull rules-gemini-cli\n"
      "\n";
  for (const auto& rule : kGeminiBaselinePolicy) {
    out += fmt::format(
        "[[rule]]\ntoolName = \"{}\"\ncommandRegex = \"{}\"\ndecision = \"{}\"\npriority = {}\n"
        "message = \"{}\"\n\n",
        rule.tool, geminiEscapeTomlRegex(rule.regex), rule.decision, rule.priority, rule.message);
  }
  return out;
}

std::string geminiInstructionBlock(bool mcpEnabled) {
  return std::string(kStartMarker) + "\n## ORV Governance (do not edit this section)\n\n" +
         std::string(mcpEnabled ? kBlockEnabled : kBlockDisabled) + std::string(kEndMarker) +
         "\n";
}

base::Status initInstallGeminiWithToggles(const std::string& projectRoot, bool mcpEnabled,
                                          const std::vector<std::string>& toolGroups,
                                          std::ostream& err) {
  auto fail = [](const base::Error& e) { return base::FailWrap(e, "gemini"); };
  const std::string policyDir = base::JoinPath(projectRoot, ".gemini", "policies");
  const std::string policy = base::JoinPath(policyDir, "orv-governance.toml");
  const std::string settings = base::JoinPath(projectRoot, ".gemini", "settings.json");
  const std::string instructions = base::JoinPath(projectRoot, "GEMINI.md");

  for (const std::string& dir : {policyDir, base::JoinPath(projectRoot, ".brindlecot", "rules")}) {
    if (auto st = base::MkdirAll(dir, 0755); !st) return fail(st.error());
  }
  if (auto st = atomicWriteMode(policy, geminiPolicyToml(), 0644); !st) return fail(st.error());
  auto paths = installMultiClientRuntimeHooks("gemini");
  if (!paths) return base::FailWrap(paths.error(), "gemini: install shell wrapper");

  if (mcpEnabled) {
    if (auto st = registerMcp(settings, toolGroups); !st) return fail(st.error());
  } else {
    if (auto st = initRemoveJSONMcpEntry(settings, "mcpServers", err); !st) {
      return fail(st.error());
    }
    err << "[orv] MCP disabled by toggle — skipped .gemini/settings.json registration.\n";
  }

  const std::string text = withBlock(base::ReadFile(instructions), geminiInstructionBlock(mcpEnabled));
  if (auto st = initWriteUserFile(instructions, text); !st) return fail(st.error());

  err << "[orv] Gemini CLI 3-layer governance installed:\n"
      << "[orv]   Layer 1 (shell wrapper):  " << paths->shellWrapper << "\n";
  if (mcpEnabled) {
    err << "[orv]   Layer 2 (MCP server):     " << settings << " -> orv mcp-server\n";
  } else {
    err << "[orv]   Layer 2 (MCP server):     DISABLED by toggle — not registered\n";
  }
  err << "[orv]   Layer 3 (TOML policies):  " << policy << "\n"
      << "[orv]\n"
      << "[orv] Start Gemini CLI with:\n"
      << "[orv]   SHELL=" << paths->shellWrapper << " gemini\n"
      << "[orv]\n"
      << "[orv] Tip: pull Gemini CLI security rules:\n"
      << "[orv]   orv hub pull rules-gemini-cli\n";
  return base::Ok();
}

base::Status initUninstallGemini(const std::string& projectRoot, std::ostream& err) {
  const std::string policy = base::JoinPath(projectRoot, ".gemini", "policies", "orv-governance.toml");
  initRemoveFileReported(policy, err);
  removeMultiClientRuntimeHooks(projectRoot, {}, err);

  const std::string settings = base::JoinPath(projectRoot, ".gemini", "settings.json");
  if (auto text = base::ReadFile(settings)) {
    auto root = base::json::ParseTree(*text);
    Node* servers = root && root->IsObject() ? root->Find("mcpServers") : nullptr;
    if (servers != nullptr && servers->IsObject() && servers->Erase(kInitMcpServerName)) {
      if (servers->Members().empty()) root->Erase("mcpServers");
      if (initWriteJSONFile(settings, *root)) {
        err << "[orv] Removed orv-governance from " << settings << "\n";
      }
    }
  }

  const std::string instructions = base::JoinPath(projectRoot, "GEMINI.md");
  if (auto text = base::ReadFile(instructions)) {
    const auto [start, end] = blockSpan(*text);
    if (end != std::string::npos) {
      std::string before(trimTrailing(std::string_view(*text).substr(0, start)));
      std::string_view after = base::TrimLeft(
          std::string_view(*text).substr(end + kEndMarker.size()), "\n");
      std::string joined = after.empty() ? before : before + "\n\n" + std::string(after);
      joined = std::string(base::TrimRight(joined, " \t\r\n"));
      if (joined.empty()) {
        (void)base::RemoveFile(instructions);
      } else {
        (void)initWriteUserFile(instructions, joined + "\n");
      }
      err << "[orv] Removed ORV section from " << instructions << "\n";
    }
  }
  return base::Ok();
}

}  // namespace orv::cli
