// The OpenCode adapter of `init`: merges the program's entries (`$schema`,
// the governance MCP server, a static permission backstop) into OpenCode's
// global opencode.jsonc, writes the generated plugin that runs `orv hook
// opencode` around every tool call, and keeps an instruction block in the
// project's AGENTS.md. A sidecar in the data home records which permission
// keys the program authored, so installs refresh and removals take only
// those. Messages go to the given error stream. Single-threaded.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsontree.h"

namespace orv::cli {

inline constexpr std::string_view kOpenCodeSchemaURL = "https://opencode.ai/config.json";
inline constexpr std::string_view kOpenCodeFenceStart = "<!-- orv:governance -->";
inline constexpr std::string_view kOpenCodeFenceEnd = "<!-- /orv:governance -->";

// The 13 permission keys of the backstop, in order, and their defaults.
const std::vector<std::string>& opencodePermissionDefaultKeys();
const base::json::Node& opencodePermissionDefault(std::string_view key);

// JSONC to JSON: comments dropped (strings untouched), then trailing commas
// before ] or } dropped.
std::string opencodeStripJSONC(std::string_view text);

struct opencodeMergedPermission {
  base::json::Node permission;
  std::vector<std::string> keys;  // the keys set to their defaults
};
// Keys absent, or authored earlier, get their defaults; the user's own stay.
opencodeMergedPermission opencodesMergePermission(const base::json::Node* existing,
                                                  const std::vector<std::string>& authored);

std::string opencodeSidecarPath();
// nullopt when missing or unparsable.
std::optional<std::vector<std::string>> opencodeReadSidecar();
[[nodiscard]] base::Status opencodeWriteSidecar(const std::vector<std::string>& keys);

// The plugin with its three placeholders filled (JSON forms of the command,
// the arguments and the environment).
std::string opencodeRenderPlugin(const std::string& command, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env);
// The install-independent plugin: `orv` from PATH, no environment.
std::string opencodeRenderGenericPlugin();

// The text without its first complete instruction block.
std::string opencodeStripFence(std::string_view text);

// A configuration that exists but is not readable JSONC is refused before
// anything is written; the plugin is written before the configuration.
[[nodiscard]] base::Status initInstallOpenCodeWithToggles(
    const std::string& projectRoot, bool mcpEnabled, const std::vector<std::string>& toolGroups,
    std::ostream& err);
// Best effort; never fails.
base::Status uninstallOpenCode(const std::string& projectRoot, std::ostream& err);

}  // namespace orv::cli
