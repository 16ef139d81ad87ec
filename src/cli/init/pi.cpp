/*
 * Installs and removes the Pi adapter. Install writes the shared interception files first, then
 * makes sure the project's .brindlecot/rules folder exists. It then either adds the orv-governance
 * entry to <home>/.pi/mcp.json through the safe reader or, when MCP is toggled off, removes that
 * entry. The start lines printed last use the paths the interception install returned. Uninstall
 * removes the interception files and edits mcp.json only when the file parses to an object whose
 * mcpServers entry really held the server.
 */
#include "cli/init/pi.h"

#include <ostream>

#include "base/fs.h"
#include "base/jsontree.h"
#include "cli/init/hooks_common.h"
#include "cli/init/interception.h"
#include "base/json_safe_merge.h"
#include "cli/init/toggles.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

using base::json::Node;

base::Status registerMcp(const std::vector<std::string>& toolGroups, std::ostream& err) {
  const std::string path = piMcpConfigPath();
  // The parent folder is created before the read, so the later write has a folder to land in even
  // on a first install.
  ORV_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0755));
  // The safe read refuses anything but one JSON object (and a link), so the
  // user's file is never replaced by a guess; numbers keep their text.
  ORV_ASSIGN_OR_RETURN(base::json::jsonSafeRoot read, base::json::jsonSafeReadRoot(path));
  Node root = std::move(read.root);
  // The entry is added to the parsed tree in memory; nothing reaches disk unless this step
  // succeeds.
  ORV_RETURN_IF_ERROR(initSetMcpServersEntry(root, "pi", toolGroups));
  ORV_RETURN_IF_ERROR(initWriteJSONFile(path, root));
  err << "[orv] ✓ " << path << "\n";
  return base::Ok();
}

}  // namespace

std::string piMcpConfigPath() { return base::JoinPath(config::Home(), ".pi", "mcp.json"); }

base::Status initInstallPiWithToggles(const std::string& projectRoot, bool mcpEnabled,
                                      const std::vector<std::string>& toolGroups,
                                      std::ostream& err) {
  auto paths = installMultiClientRuntimeHooks("pi");
  // Errors from the shared install come back unwrapped and get the "pi: install runtime hooks"
  // prefix here.
  if (!paths) return base::FailWrap(paths.error(), "pi: install runtime hooks");
  if (auto st = base::MkdirAll(base::JoinPath(projectRoot, ".brindlecot", "rules"), 0755); !st) {
    return base::FailWrap(st.error(), "pi");
  }
  err << "[orv] Created shell wrapper at " << paths->shellWrapper << "\n"
      << "[orv] Created Node runtime hook at " << paths->nodeHook << "\n"
      << "[orv] Created Python runtime hook at " << paths->pythonHook << "\n";
  if (mcpEnabled) {
    if (auto st = registerMcp(toolGroups, err); !st) return base::FailWrap(st.error(), "pi");
  } else {
    // With MCP off, an entry left by an earlier install is removed, so switching the toggle off
    // takes effect on the next install.
    if (auto st = initRemoveJSONMcpEntry(piMcpConfigPath(), "mcpServers", err); !st) {
      return base::FailWrap(st.error(), "pi");
    }
    err << "[orv] MCP disabled by toggle — skipped ~/.pi/mcp.json registration.\n";
  }
  err << "[orv] Pi Agent adapter installed.\n"
      << "[orv] START PI AGENT WITH:\n"
      << runtimeHookStartLines(*paths, "pi")
      << "[orv] Restart Pi to load the orv-governance MCP server.\n";
  return base::Ok();
}

base::Status initUninstallPi(const std::string& projectRoot, std::ostream& err) {
  // Interception files are removed first and regardless of mcp.json, so they go even when the JSON
  // is left untouched.
  removeMultiClientRuntimeHooks(projectRoot, {}, err);
  const std::string path = piMcpConfigPath();
  auto text = base::ReadFile(path);
  // A missing or unreadable file, text that is not JSON, a root that is not an object, or a root
  // without the server entry all end with success and no change.
  if (!text) return base::Ok();
  auto root = base::json::ParseTree(*text);
  if (!root || !root->IsObject()) return base::Ok();
  Node* servers = root->Find("mcpServers");
  if (servers == nullptr || !servers->IsObject() || !servers->Erase(kInitMcpServerName)) {
    return base::Ok();
  }
  // The file is rewritten only after Erase removed something; a failed write prints nothing and
  // still returns success.
  if (initWriteJSONFile(path, *root)) {
    err << "[orv] Removed orv-governance from " << path << "\n";
  }
  return base::Ok();
}

}  // namespace orv::cli
