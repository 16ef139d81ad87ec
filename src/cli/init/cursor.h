// The Cursor adapter of `init`: the governance MCP server `orv-governance`
// in the project's and the user's .cursor/mcp.json, the always-applied rules
// file .cursor/rules/orv-governance.mdc, Cursor's native lifecycle hooks in
// the project's .cursor/hooks.json (`orv hook cursor` on eight events,
// fail-closed before a call) and a deny-by-default network policy in
// .cursor/sandbox.json; and the removal of all but the sandbox policy. The
// hooks.json merge is shared with the Grok bot adapter, which keeps its own
// entries in the same file. Messages go to the given error stream;
// single-threaded.
#pragma once

#include <array>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsontree.h"

namespace orv::cli {

// One Cursor lifecycle event and whether its hook fails closed.
struct cursorHookEvent {
  std::string_view name;
  bool failClosed;
};
inline constexpr std::array<cursorHookEvent, 8> kCursorHookEvents = {{
    {"preToolUse", true},
    {"beforeShellExecution", true},
    {"beforeMCPExecution", true},
    {"beforeReadFile", true},
    {"subagentStart", true},
    {"postToolUse", false},
    {"afterShellExecution", false},
    {"afterMCPExecution", false},
}};
inline constexpr int kCursorHookTimeoutSec = 30;

[[nodiscard]] base::Status initInstallCursorWithToggles(const std::string& projectRoot,
                                                        bool mcpEnabled,
                                                        const std::vector<std::string>& mcpTools,
                                                        std::ostream& err);
// Best effort; always succeeds.
[[nodiscard]] base::Status initUninstallCursor(const std::string& projectRoot, std::ostream& err);

std::string cursorHookCommand();
// An object whose string `command`, trimmed, ends with "hook cursor".
bool cursorIsOrvHookEntry(const base::json::Node& value);
// The same test for any adapter's hook sub-command suffix ("hook grok-bot").
bool cursorIsHookEntryEndingWith(const base::json::Node& value, std::string_view suffix);

// Merges one own entry (command) into each of the eight events of
// <cursorDir>/hooks.json after the foreign ones, dropping earlier own entries
// (those whose command ends with ownSuffix). Prints "[orv] ✓ <path>".
[[nodiscard]] base::Status cursorMergeHooksJSON(const std::string& cursorDir,
                                                const std::string& command,
                                                std::string_view ownSuffix, std::ostream& err);
// Drops the own entries from every event of hooks.json; an emptied file is
// deleted. Never fails; a file it cannot read, parse or write stays as it was.
void cursorRemoveOwnHooks(const std::string& path, std::string_view ownSuffix, std::ostream& err);
// Sets mcpServers[server] of a JSON file to the launch spec of the MCP
// server for client with the tool groups applied; prints nothing.
[[nodiscard]] base::Status cursorSetMCPServer(const std::string& path, std::string_view server,
                                              std::string_view client,
                                              const std::vector<std::string>& mcpTools);
// Deletes mcpServers[server] of a JSON file and prints
// "[orv] Removed <server> from <path>" when it did.
void cursorRemoveMCPServer(const std::string& path, std::string_view server, std::ostream& err);

// The network-egress policy of <cursorDir>/sandbox.json (skipped when
// ORV_CURSOR_NETWORK_SANDBOX is "0").
[[nodiscard]] base::Status cursorApplyNetworkEgressSandbox(const std::string& cursorDir,
                                                           std::ostream& err);

}  // namespace orv::cli
