/*
 * Detects which AI clients are present and sends init's per-adapter work to each client's
 * installer or uninstaller. initResolveScaffoldAdapters turns the --client text into an ordered
 * list of ids, calling initDetectAdapter in auto mode. initPreflightResolvedCodex checks that list
 * before anything is written, and initInstallAdapter then wires one id at a time with the options
 * its installer takes. Detection reads only environment variables, config::adapterHasBin and
 * whether paths exist.
 */
#include "cli/init/adapters.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/codex/install.h"
#include "cli/init/aider.h"
#include "cli/init/antigravity.h"
#include "cli/init/copilot.h"
#include "cli/init/cursor.h"
#include "cli/init/gemini.h"
#include "cli/init/grok.h"
#include "cli/init/grok_bot.h"
#include "cli/init/interception.h"
#include "cli/init/opencode.h"
#include "cli/init/orv_command_spec.h"
#include "cli/init/pi.h"
#include "cli/init/replit.h"
#include "config/adapters.h"
#include "config/paths.h"
#include "config/settings.h"

namespace orv::cli {

namespace {

// An empty value counts as unset. clientIs needs ORV_CLIENT to equal id exactly, case included.
bool envSet(const char* name) { return !base::Getenv(name).empty(); }
bool onPath(const std::string& name) { return config::adapterHasBin(name); }
bool exists(const std::string& path) { return base::StatPath(path).exists; }
bool clientIs(std::string_view id) { return base::Getenv("ORV_CLIENT") == id; }

// A linear scan of the fixed ids. "generic" is not among them, so callers test for it separately.
bool isAdapterID(std::string_view id) {
  for (std::string_view a : kInitAdapterIDs) {
    if (a == id) return true;
  }
  return false;
}

// The installers of these clients are not part of this build yet; the
// dispatch names them so that a request for one fails clearly.
base::Status notBuilt(std::string_view id) {
  return base::Failf("{}: the {} installer is not available in this build — nothing was installed",
                     id, id);
}

// The generic adapter only creates .brindlecot/rules under the project and prints how to wire a
// client by hand. It writes no client configuration.
base::Status installGeneric(const std::string& project, std::ostream& err) {
  if (auto st = base::MkdirAll(base::JoinPath(project, ".brindlecot", "rules"), 0755); !st) {
    return base::FailWrap(st.error(), "generic");
  }
  err << "[orv] Generic adapter installed. Wire your client to pipe tool calls through: orv hook "
         "eval\n"
      << "[orv] Set ORV_CLIENT=generic in your client environment if auto-detection fails.\n";
  return base::Ok();
}

}  // namespace

// XDG_CONFIG_HOME wins when set: with it at /x, the directory is /x/opencode. Otherwise the home
// directory is used, or USERPROFILE if that is empty, giving for example /h/.config/opencode.
std::string opencodeGlobalConfigDir() {
  const std::string xdg = base::Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return base::JoinPath(xdg, "opencode");
  std::string home = config::Home();
  if (home.empty()) home = base::Getenv("USERPROFILE");
  return base::JoinPath(home, ".config", "opencode");
}
std::string opencodeGlobalConfigPath() {
  return base::JoinPath(opencodeGlobalConfigDir(), "opencode.jsonc");
}
// The legacy names differ only in the extension (.json for .jsonc) and in plugin for plugins.
std::string opencodeGlobalConfigPathLegacy() {
  return base::JoinPath(opencodeGlobalConfigDir(), "opencode.json");
}
std::string opencodeGlobalPluginDir() { return base::JoinPath(opencodeGlobalConfigDir(), "plugins"); }
std::string opencodeGlobalPluginDirLegacy() {
  return base::JoinPath(opencodeGlobalConfigDir(), "plugin");
}

// OpenCode counts as present when its binary is found, or when its config directory or
// ~/.local/share/opencode exists. The second path uses config::Home() without the USERPROFILE
// fallback.
bool opencodeDetect() {
  if (onPath("opencode")) return true;
  return exists(opencodeGlobalConfigDir()) ||
         exists(base::JoinPath(config::Home(), ".local", "share", "opencode"));
}

// Each id has its own signals, and an unknown id, generic included, is never detected. Some
// signals are shared, so one machine can match several ids: the codex binary marks both codex and
// codex-desktop, and CURSOR_SESSION_ID or ~/.cursor marks both cursor and grok-bot.
bool initDetectAdapter(std::string_view id) {
  const std::string home = config::Home();
  if (id == "claude-code") return config::DetectClient() == "claude-code" || onPath("claude");
  if (id == "opencode") return opencodeDetect();
  if (id == "pi") return clientIs("pi") || onPath("pi");
  if (id == "grok") {
    return clientIs("grok") || envSet("GROK_SESSION_ID") || envSet("GROK_HOOK_EVENT") ||
           envSet("GROK_HOME") || exists(base::JoinPath(home, ".grok")) || onPath("grok");
  }
  if (id == "aider") return clientIs("aider") || onPath("aider");
  if (id == "codex") return config::DetectClient() == "codex" || onPath("codex");
  if (id == "codex-desktop") return config::DetectClient() == "codex-desktop" || onPath("codex");
  if (id == "cursor") return envSet("CURSOR_SESSION_ID") || exists(base::JoinPath(home, ".cursor"));
  if (id == "gemini") return clientIs("gemini") || onPath("gemini");
  if (id == "replit") return clientIs("replit") || envSet("REPL_ID") || envSet("REPLIT_DB_URL");
  if (id == "copilot") {
    return envSet("GITHUB_COPILOT_TOKEN") || exists(base::JoinPath(home, ".vscode"));
  }
  if (id == "grok-bot") {
    return clientIs("grok-bot") || envSet("GROK_BOT") || envSet("GROK_BOT_SESSION") ||
           envSet("CURSOR_SESSION_ID") || exists(base::JoinPath(home, ".cursor"));
  }
  if (id == "antigravity") {
    return envSet("ANTIGRAVITY_AGENT") || envSet("ANTIGRAVITY_EDITOR_APP_ROOT") ||
           base::Getenv("CHROME_DESKTOP") == "antigravity.desktop";
  }
  return false;
}

// Works in three modes. "all" takes every id in list order. A non-empty client must be "generic"
// or a known id, matched case-sensitively, or it fails with the quoted name and every id joined by
// ", ". An empty client detects each id in order.
base::Result<initResolvedAdapterSet> initResolveScaffoldAdapters(std::string_view client) {
  initResolvedAdapterSet set;
  if (client == "all") {
    for (std::string_view id : kInitAdapterIDs) set.names.emplace_back(id);
    set.mode = "all";
    return set;
  }
  if (!client.empty()) {
    if (client != "generic" && !isAdapterID(client)) {
      std::vector<std::string> ids(kInitAdapterIDs.begin(), kInitAdapterIDs.end());
      return base::Failf("unknown adapter: {}. Available: {}", base::Quote(client),
                         base::Join(ids, ", "));
    }
    set.names.emplace_back(client);
    set.mode = "explicit";
    return set;
  }
  set.mode = "auto";
  for (std::string_view id : kInitAdapterIDs) {
    if (initDetectAdapter(id)) set.names.emplace_back(id);
  }
  // When nothing is detected, the set is grok-bot alone with genericFallback set. Otherwise
  // grok-bot is appended last if detection missed it, so auto mode always includes it: only
  // claude-code detected gives ["claude-code", "grok-bot"].
  if (set.names.empty()) {
    set.names.emplace_back("grok-bot");
    set.genericFallback = true;
    return set;
  }
  bool hasBot = false;
  for (const auto& n : set.names) hasBot = hasBot || n == "grok-bot";
  if (!hasBot) set.names.emplace_back("grok-bot");
  return set;
}

// mode and genericFallback are not used. Only the first codex or codex-desktop in names is
// checked, and the function returns right after it. A failure is wrapped with the quoted id.
base::Status initPreflightResolvedCodex(const std::string& project,
                                        const std::vector<std::string>& names,
                                        std::string_view /*mode*/, bool /*genericFallback*/) {
  for (const auto& id : names) {
    if (id != "codex" && id != "codex-desktop") continue;
    if (auto st = codexPreflightNativeInstall(project, id); !st) {
      return base::FailWrap(st.error(), fmt::format("adapter {} preflight failed before scaffold "
                                                    "mutation",
                                                    base::Quote(id)));
    }
    return base::Ok();
  }
  return base::Ok();
}

// JSON goes to out, one object per adapter from ListAdapterMeta. The text list goes to err and
// comes from buildAdapterList instead; it marks detected adapters as healthy or unhealthy and
// leaves undetected ones unmarked.
base::Status initRunList(bool json, std::ostream& out, std::ostream& err) {
  if (json) {
    base::json::OrderedJson list = base::json::OrderedJson::array();
    for (const auto& m : config::ListAdapterMeta()) {
      base::json::OrderedJson row;
      row["id"] = m.ID;
      row["displayName"] = m.DisplayName;
      row["vendor"] = m.Vendor;
      row["tagline"] = m.Tagline;
      row["detected"] = m.Detected;
      row["recommended"] = m.Recommended;
      list.push_back(std::move(row));
    }
    out << base::json::WriteIndent(list) << "\n";
    return base::Ok();
  }
  err << "\nAvailable ORV client adapters:\n\n";
  for (const auto& row : config::buildAdapterList("", "")) {
    err << "  " << row.id;
    if (row.detected && row.healthy) {
      err << " [detected ✓]";
    } else if (row.detected) {
      err << " [detected, unhealthy]";
    }
    err << "\n";
  }
  err << "\nSet ORV_CLIENT=<name> to force a specific adapter.\n\n";
  return base::Ok();
}

// Blank text gives nullopt (every hook), and exactly "none" gives the empty set. Other text is
// split on commas and trimmed, and only names equal to an EventKey of kInitClaudeHookEvents are
// kept. Unknown names drop silently, duplicates merge, and a list of only unknown names also gives
// the empty set.
EnabledHooks initEnabledHooksFromFlag(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  std::set<std::string, std::less<>> enabled;
  if (text == "none") return enabled;
  std::set<std::string, std::less<>> named;
  for (const std::string& item : base::Split(text, ",")) {
    std::string_view p = base::TrimSpace(item);
    if (!p.empty()) named.emplace(p);
  }
  for (const auto& row : kInitClaudeHookEvents) {
    if (named.contains(row.EventKey)) enabled.emplace(row.EventKey);
  }
  return enabled;
}

// global matters only for claude-code, explicitChoice only for antigravity, and enabledHooks only
// for claude-code and codex; aider and generic take none of the toggles. An id outside every
// branch gets a message on err and an "unsupported adapter" error.
base::Status initInstallAdapter(std::string_view id, const std::string& project,
                                const EnabledHooks& enabledHooks, bool mcpEnabled,
                                const std::vector<std::string>& toolGroups, bool global,
                                bool explicitChoice, std::ostream& err) {
  if (id == "claude-code") {
    return global ? initInstallClaudeCodeGlobal(enabledHooks, err)
                  : initInstallClaudeCodeProject(project, enabledHooks, err);
  }
  if (id == "antigravity") {
    return initInstallAntigravityWithToggles(project, explicitChoice, mcpEnabled, toolGroups, err);
  }
  if (id == "copilot") return initInstallCopilotWithToggles(project, mcpEnabled, toolGroups, err);
  if (id == "cursor") return initInstallCursorWithToggles(project, mcpEnabled, toolGroups, err);
  if (id == "grok-bot") return initInstallGrokBotWithToggles(project, mcpEnabled, toolGroups, err);
  if (id == "replit") return initInstallReplitWithToggles(project, mcpEnabled, toolGroups, err);
  if (id == "codex" || id == "codex-desktop") {
    return initInstallCodexWithToggles(project, id == "codex-desktop", enabledHooks, mcpEnabled,
                                       toolGroups, err);
  }
  if (id == "gemini") return initInstallGeminiWithToggles(project, mcpEnabled, toolGroups, err);
  if (id == "grok") return initInstallGrokWithToggles(project, mcpEnabled, toolGroups, err);
  if (id == "opencode") {
    return initInstallOpenCodeWithToggles(project, mcpEnabled, toolGroups, err);
  }
  if (id == "aider") return initInstallAider(project, err);
  if (id == "pi") return initInstallPiWithToggles(project, mcpEnabled, toolGroups, err);
  if (id == "generic") return installGeneric(project, err);
  if (isAdapterID(id)) return notBuilt(id);
  err << "[orv] Adapter " << base::Quote(id)
      << " is not wired by this program — nothing was installed.\n";
  return base::Failf("unsupported adapter {}", base::Quote(id));
}

// claude-code, codex, codex-desktop, opencode, generic and any unknown id fall through to success
// with nothing removed. Aider's runtime hooks are removed without checking the outcome, so that
// branch always succeeds.
base::Status initUninstallAdapter(std::string_view id, const std::string& project,
                                  std::ostream& err) {
  if (id == "pi") return initUninstallPi(project, err);
  if (id == "grok") return initUninstallGrok(project, err);
  if (id == "aider") {
    removeMultiClientRuntimeHooks(project, {}, err);
    return base::Ok();
  }
  if (id == "cursor") return initUninstallCursor(project, err);
  if (id == "gemini") return initUninstallGemini(project, err);
  if (id == "replit") return initUninstallReplit(project, err);
  if (id == "copilot") return initUninstallCopilot(project, err);
  if (id == "grok-bot") return initUninstallGrokBot(project, err);
  if (id == "antigravity") return initUninstallAntigravity(project, err);
  return base::Ok();
}

}  // namespace orv::cli
