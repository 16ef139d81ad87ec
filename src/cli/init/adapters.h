// Adapter detection and dispatch for `init`: the fixed list of adapter ids,
// how the present AI clients are detected, how --client becomes the set of
// adapters to wire, the Codex preflight that runs before anything is
// written, the --list output, the --hooks option and the dispatch of one id
// to its installer. Detection never fails; installers report on the error
// stream. Single-threaded.
#pragma once

#include <array>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/init/claude.h"

namespace orv::cli {

// The order of detection, of --client=all, of the fallback notice and of the
// unknown-adapter error.
inline constexpr std::array<std::string_view, 13> kInitAdapterIDs = {
    "claude-code", "antigravity", "gemini",   "codex",    "codex-desktop", "copilot", "cursor",
    "grok",        "grok-bot",    "replit",   "opencode", "aider",         "pi"};

struct initResolvedAdapterSet {
  std::vector<std::string> names;  // in the order above
  std::string mode;                // "auto", "explicit" or "all"
  bool genericFallback = false;    // auto mode and no client detected
};

bool initDetectAdapter(std::string_view id);
// client is the trimmed --client text: empty (detect), "all", an id or "generic".
[[nodiscard]] base::Result<initResolvedAdapterSet> initResolveScaffoldAdapters(
    std::string_view client);
// Runs the Codex preflight for the first codex or codex-desktop of names.
[[nodiscard]] base::Status initPreflightResolvedCodex(const std::string& project,
                                                      const std::vector<std::string>& names,
                                                      std::string_view mode, bool genericFallback);
// The adapter catalogue as JSON on out, or as text on err.
[[nodiscard]] base::Status initRunList(bool json, std::ostream& out, std::ostream& err);
// The --hooks text: empty gives nullopt (every hook), "none" the empty set,
// otherwise the Claude Code event keys named (comma-separated, trimmed).
EnabledHooks initEnabledHooksFromFlag(std::string_view text);

// Wires one adapter. global is false under --project-only; explicit is true
// when the user named the adapter with --client.
[[nodiscard]] base::Status initInstallAdapter(std::string_view id, const std::string& project,
                                              const EnabledHooks& enabledHooks, bool mcpEnabled,
                                              const std::vector<std::string>& toolGroups,
                                              bool global, bool explicitChoice, std::ostream& err);

// Removes one adapter's wiring (best effort); ids without an uninstaller
// succeed with nothing done.
[[nodiscard]] base::Status initUninstallAdapter(std::string_view id, const std::string& project,
                                                std::ostream& err);

// OpenCode's file locations (pure path computations).
std::string opencodeGlobalConfigDir();
std::string opencodeGlobalConfigPath();
std::string opencodeGlobalConfigPathLegacy();
std::string opencodeGlobalPluginDir();
std::string opencodeGlobalPluginDirLegacy();
bool opencodeDetect();

}  // namespace orv::cli
