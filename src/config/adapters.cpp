#include "config/adapters.h"

#include <functional>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/proc.h"
#include "config/paths.h"

#include <nlohmann/json.hpp>

namespace orv::config {

namespace {

using Probe = std::function<bool(const std::string& home, const std::string& cwd)>;

struct AdapterEntry {
  std::string_view id;
  std::string_view displayName;
  std::string_view vendor;
  std::string_view tagline;
  std::string_view accent;
  bool recommended;
  Probe detect;
  Probe health;  // empty: detect decides
};

bool exists(const std::string& path) { return base::StatPath(path).exists; }

bool envSet(const char* name) { return !base::Getenv(name).empty(); }

bool antigravityPresent(const std::string& home) {
  if (exists(base::JoinPath(home, ".gemini", "antigravity"))) return true;
  if (adapterHasBin("agy")) return true;
  if (exists(base::JoinPath(home, ".local", "bin", "agy"))) return true;
  if (exists(base::JoinPath(home, ".gemini", "antigravity-cli"))) return true;
  for (const char* var : {"APPDATA", "LOCALAPPDATA"}) {
    const std::string dir = base::Getenv(var);
    if (!dir.empty() && exists(base::JoinPath(dir, "Google", "Antigravity"))) return true;
  }
  return false;
}

const std::vector<AdapterEntry>& adapterTable() {
  static const std::vector<AdapterEntry> table = {
      {"claude-code", "Claude Code", "Anthropic",
       "Anthropic’s terminal-native coding agent. Hooks + permissions wire into "
       "~/.claude/settings.json.",
       "#d97706", true,
       [](const std::string& h, const std::string&) {
         return adapterHasBin("claude") || exists(base::JoinPath(h, ".claude"));
       },
       [](const std::string&, const std::string&) { return adapterHasBin("claude"); }},
      {"cursor", "Cursor", "Anysphere",
       "AI-first IDE forked from VS Code. ORV enforces guardrails on Cursor’s agent actions and "
       "slash commands.",
       "#a3a3a3", false,
       [](const std::string& h, const std::string&) { return exists(base::JoinPath(h, ".cursor")); },
       nullptr},
      {"grok", "Grok Build", "xAI",
       "xAI’s Grok coding agent. ORV gates PreToolUse via `orv hook grok` and the orv-governance "
       "MCP server.",
       "#e7e5e4", false,
       [](const std::string& h, const std::string&) {
         return adapterHasBin("grok") || exists(base::JoinPath(h, ".grok"));
       },
       nullptr},
      {"grok-bot", "Grok Bot", "xAI / Cursor",
       "Cursor-hosted Grok Bot (unhooked). Shell / CopyFromBox never hit Claude PreToolUse — ORV "
       "gates via `orv hook grok-bot`, Cursor hooks.json (failClosed), and MCP "
       "orv-governance-grok-bot.",
       "#e7e5e4", false,
       [](const std::string& h, const std::string&) {
         return envSet("GROK_BOT") || exists(base::JoinPath(h, ".cursor"));
       },
       nullptr},
      {"copilot", "GitHub Copilot", "GitHub",
       "VS Code’s agent mode. ORV inspects tool calls before they hit the file system or "
       "terminal.",
       "#a78bfa", false,
       [](const std::string& h, const std::string&) {
         return adapterHasBin("code") || adapterHasBin("code.cmd") ||
                exists(base::JoinPath(h, ".vscode"));
       },
       [](const std::string&, const std::string&) {
         return adapterHasBin("code") || adapterHasBin("code.cmd");
       }},
      {"codex", "Codex", "OpenAI",
       "OpenAI’s coding agent. ORV gates Codex’s shell, file-patch, and web-search tool calls "
       "through the orv-governance MCP server.",
       "#10b981", false,
       [](const std::string& h, const std::string&) {
         return adapterHasBin("codex") || exists(base::JoinPath(h, ".codex"));
       },
       [](const std::string&, const std::string&) { return adapterHasBin("codex"); }},
      {"gemini", "Antigravity (legacy Gemini CLI)", "Google",
       "Deprecated — succeeded by Antigravity (agy). ORV still mounts native TOML policies "
       "through Gemini’s allow/deny gate for existing installs.",
       "#60a5fa", false,
       [](const std::string& h, const std::string&) {
         return adapterHasBin("gemini") || exists(base::JoinPath(h, ".gemini"));
       },
       [](const std::string&, const std::string&) { return adapterHasBin("gemini"); }},
      {"antigravity", "Antigravity", "Google",
       "Google’s agentic IDE and CLI (agy) — successor to Gemini CLI. ORV governs the agent "
       "tray’s tool calls and the agy CLI’s shell/file/network tool calls alike.",
       "#fb7185", false,
       [](const std::string& h, const std::string&) { return antigravityPresent(h); }, nullptr},
      {"pi", "Pi", "Inflection",
       "Conversational coding harness. ORV governs Pi via shell + Node/Python hooks and the "
       "orv-governance MCP server.",
       "#c084fc", false,
       [](const std::string& h, const std::string&) {
         return adapterHasBin("pi") || exists(base::JoinPath(h, ".pi"));
       },
       [](const std::string&, const std::string&) { return adapterHasBin("pi"); }},
      {"aider", "Aider", "Paul Gauthier",
       "Terminal pair-programming with git-aware edits. ORV wraps aider’s shell and runtime so "
       "every command and edit is governed.",
       "#f97316", false,
       [](const std::string&, const std::string&) { return adapterHasBin("aider"); }, nullptr},
      {"opencode", "OpenCode", "opencode-ai",
       "Open-source coding TUI with first-class MCP. ORV registers the orv-governance MCP server "
       "so opencode calls orv_evaluate before every tool.",
       "#22d3ee", false,
       [](const std::string& h, const std::string&) {
         return adapterHasBin("opencode") || exists(base::JoinPath(h, ".config", "opencode")) ||
                exists(base::JoinPath(h, ".local", "share", "opencode"));
       },
       [](const std::string& h, const std::string&) {
         return adapterHasBin("opencode") && opencodeGovernanceInstalled(h);
       }},
      {"replit", "Replit", "Replit",
       "Cloud IDE + Agent. ORV ships a one-click MCP install link so the Replit Agent calls "
       "orv_evaluate before every tool.",
       "#f26207", false,
       [](const std::string&, const std::string& cwd) {
         return envSet("REPL_ID") || envSet("REPLIT_DB_URL") ||
                exists(base::JoinPath(cwd, ".replit"));
       },
       nullptr},
      {"generic", "Other / Generic", "BYO agent",
       "Any AI client that can pipe JSON to a subprocess. Wire stdin/stdout to `orv hook eval`.",
       "#fbbf24", false, [](const std::string&, const std::string&) { return false; },
       [](const std::string&, const std::string&) { return true; }},
  };
  return table;
}

std::string workingDir() { return base::CurrentDir(); }

}  // namespace

bool adapterHasBin(const std::string& name) { return !base::LookPath(name).empty(); }

std::string opencodeConfigDir(const std::string& home) {
  const std::string xdg = base::Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return base::JoinPath(xdg, "opencode");
  return base::JoinPath(home.empty() ? Home() : home, ".config", "opencode");
}

bool opencodeConfigHasGovernanceMCP(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return false;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return false;
  auto mcp = doc->find("mcp");
  if (mcp == doc->end() || !mcp->is_object()) return false;
  auto entry = mcp->find("orv-governance");
  if (entry == mcp->end() || !entry->is_object()) return false;
  auto enabled = entry->find("enabled");
  return !(enabled != entry->end() && enabled->is_boolean() && !enabled->get<bool>());
}

bool opencodeGovernanceInstalled(const std::string& home) {
  const std::string dir = opencodeConfigDir(home);
  if (!exists(base::JoinPath(dir, "plugin", "orv-governance.js"))) return false;
  return opencodeConfigHasGovernanceMCP(base::JoinPath(dir, "opencode.jsonc")) ||
         opencodeConfigHasGovernanceMCP(base::JoinPath(dir, "opencode.json"));
}

std::vector<AdapterListInfo> ListAdapterMeta() {
  const std::string home = Home();
  const std::string cwd = workingDir();
  std::vector<AdapterListInfo> out;
  for (const auto& e : adapterTable()) {
    out.push_back({std::string(e.id), std::string(e.displayName), std::string(e.vendor),
                   std::string(e.tagline), e.detect(home, cwd), e.recommended});
  }
  return out;
}

std::vector<AdapterListRow> buildAdapterList(std::string_view active, std::string_view pinned) {
  const std::string home = Home();
  const std::string cwd = workingDir();
  std::vector<AdapterListRow> out;
  for (const auto& e : adapterTable()) {
    AdapterListRow row;
    row.id = e.id;
    row.displayName = e.displayName;
    row.vendor = e.vendor;
    row.tagline = e.tagline;
    row.accent = e.accent;
    row.recommended = e.recommended;
    row.active = e.id == active;
    row.detected = row.active || e.detect(home, cwd);
    row.healthy = e.health ? e.health(home, cwd) : e.detect(home, cwd);
    row.pinned = e.id == pinned;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace orv::config
