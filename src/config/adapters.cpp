/*
 * Describes each agent integration the tool knows. Each entry has the text and icon a picker shows
 * and two probes over the home directory and the working directory: detect says whether the agent
 * seems installed, and health says whether it looks usable. adapterTable holds the entries in
 * display order. ListAdapterMeta and buildAdapterList run the probes afresh on every call and
 * resolve home and the working directory once per call. to_json turns a row into one object of the
 * array that buildAdapterListJSON returns. The opencode helpers back one health probe by checking
 * for a plugin file and a governance MCP entry in its config.
 */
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

// One table row. Its string_views point at string literals, so rows stay valid for the life of the
// program.
struct AdapterEntry {
  std::string_view id;
  std::string_view displayName;
  std::string_view vendor;
  std::string_view tagline;
  std::string_view accent;
  std::string_view glyph;  // inner elements of a 24x24 stroked SVG icon
  bool recommended;
  Probe detect;
  Probe health;  // empty: detect decides
};

// Probes rest only on whether a path exists, never on its contents.
bool exists(const std::string& path) { return base::StatPath(path).exists; }

// A variable set to the empty string counts as unset.
bool envSet(const char* name) { return !base::Getenv(name).empty(); }

// Checks home dot-directories, the agy binary through adapterHasBin, a per-user bin path, and then
// the folders named by two application-data environment variables. The first hit returns true, and
// unset variables are skipped.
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

// Built once, on the first call, as a function-local static and returned by reference. Its order
// is the order that lists show, and only the first entry is marked recommended.
const std::vector<AdapterEntry>& adapterTable() {
  static const std::vector<AdapterEntry> table = {
      {"claude-code", "Claude Code", "Anthropic",
       "Anthropic’s terminal-native coding agent. Hooks + permissions wire into "
       "~/.claude/settings.json.",
       "#d97706",
         "  <path d=\"M10 3.5l1.9 6.6 6.6 1.9-6.6 1.9L10 20.5l-1.9-6.6L1.5 12l6.6-1.9z\"/>\n"
         "  <path d=\"M19 2l.7 1.8 1.8.7-1.8.7L19 7l-.7-1.8-1.8-.7 1.8-.7z\"/>\n"
         "  <path d=\"M19 17l.6 1.4 1.4.6-1.4.6L19 21l-.6-1.4-1.4-.6 1.4-.6z\"/>",
       true,
       [](const std::string& h, const std::string&) {
         // detect accepts the binary or a home dot-directory, but health wants the binary itself.
         return adapterHasBin("claude") || exists(base::JoinPath(h, ".claude"));
       },
       [](const std::string&, const std::string&) { return adapterHasBin("claude"); }},
      {"cursor", "Cursor", "Anysphere",
       "AI-first IDE forked from VS Code. ORV enforces guardrails on Cursor’s agent actions and "
       "slash commands.",
       "#a3a3a3",
         "  <path d=\"M5 3l14 9-6.5 1.5L16 20.5l-2.5 1-3.5-7L5 19z\"/>",
       false,
       [](const std::string& h, const std::string&) { return exists(base::JoinPath(h, ".cursor")); },
       nullptr},
      {"grok", "Grok Build", "xAI",
       "xAI’s Grok coding agent. ORV gates PreToolUse via `orv hook grok` and the orv-governance "
       "MCP server.",
       "#e7e5e4",
         "  <path d=\"M3 12h18\"/>\n"
         "  <path d=\"M12 3v18\"/>\n"
         "  <path d=\"M5.6 5.6l12.8 12.8\"/>\n"
         "  <path d=\"M18.4 5.6L5.6 18.4\"/>",
       false,
       [](const std::string& h, const std::string&) {
         return adapterHasBin("grok") || exists(base::JoinPath(h, ".grok"));
       },
       nullptr},
      {"grok-bot", "Grok Bot", "xAI / Cursor",
       "Cursor-hosted Grok Bot (unhooked). Shell / CopyFromBox never hit Claude PreToolUse — ORV "
       "gates via `orv hook grok-bot`, Cursor hooks.json (failClosed), and MCP "
       "orv-governance-grok-bot.",
       "#e7e5e4",
         "  <path d=\"M3 12h18\"/>\n"
         "  <path d=\"M12 3v18\"/>\n"
         "  <path d=\"M5.6 5.6l12.8 12.8\"/>\n"
         "  <path d=\"M18.4 5.6L5.6 18.4\"/>",
       false,
       [](const std::string& h, const std::string&) {
         // Shares its home dot-directory check with an earlier entry, so both entries can report
         // detected from the same folder.
         return envSet("GROK_BOT") || exists(base::JoinPath(h, ".cursor"));
       },
       nullptr},
      {"copilot", "GitHub Copilot", "GitHub",
       "VS Code’s agent mode. ORV inspects tool calls before they hit the file system or "
       "terminal.",
       "#a78bfa",
         "  <rect x=\"4\" y=\"8\" width=\"16\" height=\"12\" rx=\"4\"/>\n"
         "  <circle cx=\"9\" cy=\"14\" r=\"1.5\"/>\n"
         "  <circle cx=\"15\" cy=\"14\" r=\"1.5\"/>\n"
         "  <path d=\"M12 8V5\"/>\n"
         "  <circle cx=\"12\" cy=\"3.5\" r=\"1.5\"/>",
       false,
       [](const std::string& h, const std::string&) {
         // The binary is looked up under both its plain name and its .cmd name. The health probe
         // below skips the dot-directory, so a folder left behind without the binary reads as
         // detected but unhealthy.
         return adapterHasBin("code") || adapterHasBin("code.cmd") ||
                exists(base::JoinPath(h, ".vscode"));
       },
       [](const std::string&, const std::string&) {
         return adapterHasBin("code") || adapterHasBin("code.cmd");
       }},
      {"codex", "Codex", "OpenAI",
       "OpenAI’s coding agent. ORV gates Codex’s shell, file-patch, and web-search tool calls "
       "through the orv-governance MCP server.",
       "#10b981",
         "  <circle cx=\"12\" cy=\"12\" r=\"9\"/>\n"
         "  <path d=\"M12 3c-3.5 3.5-3.5 14.5 0 18 3.5-3.5 3.5-14.5 0-18z\"/>\n"
         "  <path d=\"M3 12h18\"/>",
       false,
       [](const std::string& h, const std::string&) {
         return adapterHasBin("codex") || exists(base::JoinPath(h, ".codex"));
       },
       [](const std::string&, const std::string&) { return adapterHasBin("codex"); }},
      {"gemini", "Antigravity (legacy Gemini CLI)", "Google",
       "Deprecated — succeeded by Antigravity (agy). ORV still mounts native TOML policies "
       "through Gemini’s allow/deny gate for existing installs.",
       "#60a5fa",
         "  <path d=\"M12 2c0 5.5 4.5 10 10 10-5.5 0-10 4.5-10 10 0-5.5-4.5-10-10-10 5.5 0 10-4.5 10-10z\"/>",
       false,
       [](const std::string& h, const std::string&) {
         return adapterHasBin("gemini") || exists(base::JoinPath(h, ".gemini"));
       },
       [](const std::string&, const std::string&) { return adapterHasBin("gemini"); }},
      {"antigravity", "Antigravity", "Google",
       "Google’s agentic IDE and CLI (agy) — successor to Gemini CLI. ORV governs the agent "
       "tray’s tool calls and the agy CLI’s shell/file/network tool calls alike.",
       "#fb7185",
         "  <path d=\"M12 17V4\"/>\n"
         "  <path d=\"M6 10l6-6 6 6\"/>\n"
         "  <path d=\"M4 21h16\"/>",
       false,
       [](const std::string& h, const std::string&) { return antigravityPresent(h); }, nullptr},
      {"pi", "Pi", "Inflection",
       "Conversational coding harness. ORV governs Pi via shell + Node/Python hooks and the "
       "orv-governance MCP server.",
       "#c084fc",
         "  <path d=\"M4 7h16\"/>\n"
         "  <path d=\"M9 7v13\"/>\n"
         "  <path d=\"M15 7v10c0 2 1 3 3 3\"/>",
       false,
       [](const std::string& h, const std::string&) {
         return adapterHasBin("pi") || exists(base::JoinPath(h, ".pi"));
       },
       [](const std::string&, const std::string&) { return adapterHasBin("pi"); }},
      {"aider", "Aider", "Paul Gauthier",
       "Terminal pair-programming with git-aware edits. ORV wraps aider’s shell and runtime so "
       "every command and edit is governed.",
       "#f97316",
         "  <path d=\"M5 21L12 3l7 18\"/>\n"
         "  <path d=\"M8 14h8\"/>",
       false,
       [](const std::string&, const std::string&) { return adapterHasBin("aider"); }, nullptr},
      {"opencode", "OpenCode", "opencode-ai",
       "Open-source coding TUI with first-class MCP. ORV registers the orv-governance MCP server "
       "so opencode calls orv_evaluate before every tool.",
       "#22d3ee",
         "  <rect x=\"2\" y=\"4\" width=\"20\" height=\"16\" rx=\"2\"/>\n"
         "  <path d=\"M8 9l-3 3 3 3\"/>\n"
         "  <path d=\"M16 9l3 3-3 3\"/>\n"
         "  <path d=\"M13.5 8l-3 8\"/>",
       false,
       [](const std::string& h, const std::string&) {
         return adapterHasBin("opencode") || exists(base::JoinPath(h, ".config", "opencode")) ||
                exists(base::JoinPath(h, ".local", "share", "opencode"));
       },
       [](const std::string& h, const std::string&) {
         // Healthy only when both the binary and the governance setup are present, while detect
         // accepts either config directory alone.
         return adapterHasBin("opencode") && opencodeGovernanceInstalled(h);
       }},
      {"replit", "Replit", "Replit",
       "Cloud IDE + Agent. ORV ships a one-click MCP install link so the Replit Agent calls "
       "orv_evaluate before every tool.",
       "#f26207",
         "  <rect x=\"3\" y=\"3\" width=\"6\" height=\"6\" rx=\"1\"/>\n"
         "  <rect x=\"9\" y=\"9\" width=\"6\" height=\"6\" rx=\"1\"/>\n"
         "  <rect x=\"15\" y=\"15\" width=\"6\" height=\"6\" rx=\"1\"/>",
       false,
       [](const std::string&, const std::string& cwd) {
         // The only probe that reads the working directory; either of two environment variables
         // also counts.
         return envSet("REPL_ID") || envSet("REPLIT_DB_URL") ||
                exists(base::JoinPath(cwd, ".replit"));
       },
       nullptr},
      {"generic", "Other / Generic", "BYO agent",
       "Any AI client that can pipe JSON to a subprocess. Wire stdin/stdout to `orv hook eval`.",
       "#fbbf24",
         "  <rect x=\"2\" y=\"4\" width=\"20\" height=\"16\" rx=\"2\"/>\n"
         "  <path d=\"M6 9l4 3-4 3\"/>\n"
         "  <path d=\"M12 16h6\"/>",
       false, [](const std::string&, const std::string&) { return false; },
       [](const std::string&, const std::string&) { return true; }},
  };
  return table;
}

std::string workingDir() { return base::CurrentDir(); }

}  // namespace

// An empty path from LookPath means the name was not found.
bool adapterHasBin(const std::string& name) { return !base::LookPath(name).empty(); }

// XDG_CONFIG_HOME, when set, wins over home, and an empty home falls back to Home(). For example,
// XDG_CONFIG_HOME=/x gives /x/opencode whatever home is.
std::string opencodeConfigDir(const std::string& home) {
  const std::string xdg = base::Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return base::JoinPath(xdg, "opencode");
  return base::JoinPath(home.empty() ? Home() : home, ".config", "opencode");
}

// A missing or unparsable file, or any level that is not an object, gives false. Only an explicit
// boolean false in enabled turns the entry off; a missing enabled, or a non-boolean one such as
// "no", counts as on.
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
  // The plugin file is required. After that, either config file may carry the entry, and the
  // .jsonc one is read first.
  if (!exists(base::JoinPath(dir, "plugin", "orv-governance.js"))) return false;
  return opencodeConfigHasGovernanceMCP(base::JoinPath(dir, "opencode.jsonc")) ||
         opencodeConfigHasGovernanceMCP(base::JoinPath(dir, "opencode.json"));
}

// Runs detect once per entry and runs no health probe.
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
    row.glyph = e.glyph;
    row.recommended = e.recommended;
    // The active adapter always counts as detected, and the || skips its detect probe. So an
    // active entry whose binary is missing is detected, yet unhealthy if its health probe looks
    // for that binary.
    row.active = e.id == active;
    row.detected = row.active || e.detect(home, cwd);
    // An entry without a health probe reuses detect, which then runs a second time for that row
    // unless the row is active.
    row.healthy = e.health ? e.health(home, cwd) : e.detect(home, cwd);
    // pinned is marked independently of active. An empty active or pinned matches no entry,
    // because every id is non-empty.
    row.pinned = e.id == pinned;
    out.push_back(std::move(row));
  }
  return out;
}

// Keys keep the camelCase field names. This overload is what lets buildAdapterListJSON convert the
// whole vector of rows.
void to_json(base::json::Json& j, const AdapterListRow& row) {
  j = base::json::Json::object();
  j["id"] = row.id;
  j["displayName"] = row.displayName;
  j["vendor"] = row.vendor;
  j["tagline"] = row.tagline;
  j["accent"] = row.accent;
  j["glyph"] = row.glyph;
  j["recommended"] = row.recommended;
  j["detected"] = row.detected;
  j["healthy"] = row.healthy;
  j["active"] = row.active;
  j["pinned"] = row.pinned;
}

// Returns an array of row objects in table order.
base::json::Json buildAdapterListJSON(std::string_view active, std::string_view pinned) {
  return base::json::Json(buildAdapterList(active, pinned));
}

}  // namespace orv::config
