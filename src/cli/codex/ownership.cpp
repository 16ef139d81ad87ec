/*
 * Recovers the inputs a managed Codex span was rendered from and checks that rendering them again
 * gives the same bytes. codexValidateExactManagedSpan turns CRLF into LF, parses the span
 * strictly, and reads the MCP server through codexManagedMCPModel. For a global span it also reads
 * the hooks through codexManagedHookModel, which takes the executable and client from the first
 * event's command via codexManagedHookIdentity. Project spans may hold only an MCP server launched
 * as bare "orv". Global spans must agree on client and executable between hooks and MCP, and any
 * byte difference from the re-render is an error.
 */
#include "cli/codex/ownership.h"

#include "base/text.h"
#include "cli/codex/legacy_toml.h"
#include "cli/codex/spans.h"
#include "cli/codex/strict_read.h"

namespace orv::cli {

namespace {

// The only two values accepted for ORV_CLIENT.
bool isCodexClient(std::string_view c) { return c == "codex" || c == "codex-desktop"; }

// The single table of a one-element list, or nullptr.
const tomlzero::Value* oneTable(const tomlzero::Value* v) {
  // An empty list, or one with two or more entries, gives nullptr, so only a single generated
  // group or handler passes.
  if (v == nullptr || !v->is_array() || v->array().size() != 1) return nullptr;
  const tomlzero::Value& t = v->array()[0];
  return t.is_table() ? &t : nullptr;
}

}  // namespace

// Any non-string element rejects the whole list, and out is assigned only on success. An empty
// array is accepted and gives an empty list.
bool codexStringList(const tomlzero::Value& v, std::vector<std::string>* out) {
  if (!v.is_array()) return false;
  std::vector<std::string> items;
  for (const auto& e : v.array()) {
    if (!e.is_string()) return false;
    items.push_back(e.string());
  }
  if (out != nullptr) *out = std::move(items);
  return true;
}

// Undoes the '"'"' escape: the word 'a'"'"'b' gives the text a'b. exact is true only when quoting
// that text again with codexPosixQuote yields the same bytes, so any other quoting of the same
// text does not count as orv's.
std::pair<std::string, bool> codexUnquoteManagedPosix(std::string_view word) {
  if (word.size() < 2 || !word.starts_with('\'') || !word.ends_with('\'')) return {"", false};
  std::string text = base::ReplaceAll(word.substr(1, word.size() - 2), "'\"'\"'", "'");
  const bool exact = codexPosixQuote(text) == word;
  return {std::move(text), exact};
}

codexHookIdentity codexManagedHookIdentity(std::string_view command,
                                           const initClaudeHookEvent& ev) {
  // Each client is tried in turn. Its quoted argument list, for example " 'hook' 'x'", must end
  // the command, and what comes before must be one exactly quoted word taken as the executable.
  // The whole line is then rebuilt and compared, and the first client that matches wins; with no
  // match the identity has Exact false.
  for (std::string_view client : {"codex", "codex-desktop"}) {
    const auto args = codexManagedHookArgs(ev, client);
    std::string suffix;
    for (const auto& a : args) suffix += " " + codexPosixQuote(a);
    if (!command.ends_with(suffix)) continue;
    auto [exe, ok] = codexUnquoteManagedPosix(command.substr(0, command.size() - suffix.size()));
    if (!ok) continue;
    if (codexCommandLine(exe, args, false) == command) return {exe, std::string(client), true};
  }
  return {};
}

// A config with no hooks key gives an empty model rather than an error. An empty table or any key
// that is not a native event fails.
base::Result<codexHookModel> codexManagedHookModel(const tomlzero::Table& root) {
  codexHookModel m;
  const tomlzero::Value* hooks = tomlzero::Find(root, "hooks");
  if (hooks == nullptr) return m;
  if (!hooks->is_table() || hooks->table().empty()) {
    return base::Failf("hooks is not a non-empty event table");
  }
  const auto native = codexNativeHookEvents();
  for (const auto& [key, _] : hooks->table()) {
    bool known = false;
    for (const auto& ev : native) known = known || ev.EventKey == key;
    if (!known) return base::Failf("unsupported managed hook event {}", base::Quote(key));
  }
  // Events follow the order of codexNativeHookEvents, not the file's key order, so the re-render
  // sees one canonical order.
  for (const auto& ev : native) {
    if (hooks->Find(ev.EventKey) != nullptr) m.Events.push_back(ev);
  }
  // The checks above guarantee at least one event here. Only the first event's command is
  // examined; the other events are covered by the byte comparison in
  // codexValidateExactManagedSpan.
  const initClaudeHookEvent& first = m.Events.front();
  const tomlzero::Value* group = oneTable(hooks->Find(first.EventKey));
  if (group == nullptr) return base::Failf("managed hook event is not one generated table");
  const tomlzero::Value* handler = oneTable(group->Find("hooks"));
  if (handler == nullptr) return base::Failf("managed hook event is not one generated handler");
  const tomlzero::Value* command = handler->Find("command");
  if (command == nullptr || !command->is_string()) {
    return base::Failf("managed hook command is missing");
  }
  const codexHookIdentity id = codexManagedHookIdentity(command->string(), first);
  if (!id.Exact) return base::Failf("managed hook command is not an exact ORV command");
  m.Executable = id.Executable;
  m.Client = id.Client;
  return m;
}

bool codexLegacyToolsExact(const tomlzero::Value& tools) {
  // The size must equal the approved set and each approved name must be present. Each tool table
  // may hold only approval_mode = "approve".
  if (!tools.is_table() || tools.table().size() != kCodexApprovedTools.size()) return false;
  for (std::string_view tool : kCodexApprovedTools) {
    const tomlzero::Value* t = tools.Find(tool);
    if (t == nullptr || !t->is_table() || t->table().size() != 1) return false;
    const tomlzero::Value* mode = t->Find("approval_mode");
    if (mode == nullptr || !mode->is_string() || mode->string() != "approve") return false;
  }
  return true;
}

// A missing mcp_servers gives Present false, not an error. The server must have exactly four keys;
// command, args, env and tools are each required below, so no other key can hide among them.
base::Result<codexMCPModel> codexManagedMCPModel(const tomlzero::Table& root) {
  codexMCPModel m;
  const tomlzero::Value* servers = tomlzero::Find(root, "mcp_servers");
  if (servers == nullptr) return m;
  if (!servers->is_table() || servers->table().size() != 1) {
    return base::Failf("managed MCP root is not the single orv-governance server");
  }
  const tomlzero::Value* server = servers->Find(kCodexMcpServerName);
  if (server == nullptr || !server->is_table() || server->table().size() != 4) {
    return base::Failf("managed MCP server does not have the generated field set");
  }
  const tomlzero::Value* command = server->Find("command");
  const tomlzero::Value* args = server->Find("args");
  const tomlzero::Value* env = server->Find("env");
  // env counts only as a one-key table holding ORV_CLIENT; any other shape leaves client null and
  // fails below.
  const tomlzero::Value* client =
      env != nullptr && env->is_table() && env->table().size() == 1 ? env->Find("ORV_CLIENT")
                                                                   : nullptr;
  if (command == nullptr || !command->is_string() || args == nullptr ||
      !codexStringList(*args, &m.Args) || client == nullptr || !client->is_string() ||
      !isCodexClient(client->string())) {
    return base::Failf("managed MCP command/args/env is not generated ORV data");
  }
  const tomlzero::Value* tools = server->Find("tools");
  if (tools == nullptr || !codexLegacyToolsExact(*tools)) {
    return base::Failf("managed MCP tools are not the generated approval set");
  }
  m.Command = command->string();
  m.Client = client->string();
  // Env is rebuilt from the client, so it equals what was read.
  m.Env = {{"ORV_CLIENT", m.Client}};
  m.Present = true;
  return m;
}

// With client codex, ["mcp-server", "--client=codex"] passes. A third argument must be "--tools="
// followed by at least one more character, so a bare "--tools=" (size 8) fails.
bool codexManagedMCPArgsExact(const std::vector<std::string>& args, std::string_view client) {
  const std::string clientArg = "--client=" + std::string(client);
  if (args.size() == 2) return args[0] == "mcp-server" && args[1] == clientArg;
  if (args.size() == 3) {
    return args[0] == "mcp-server" && args[1] == clientArg && args[2].starts_with("--tools=") &&
           args[2].size() > 8;
  }
  return false;
}

base::Status codexValidateExactManagedSpan(std::string_view span, bool project) {
  ORV_ASSIGN_OR_RETURN(std::string text, codexManagedSpanLF(span));
  ORV_ASSIGN_OR_RETURN(tomlzero::Table root, codexValidateTOML("managed span", text));
  ORV_ASSIGN_OR_RETURN(codexMCPModel mcp, codexManagedMCPModel(root));
  // A project span may hold only mcp_servers, launched as bare "orv", with no absolute path.
  if (project) {
    if (!mcp.Present || root.size() != 1 || mcp.Command != "orv" ||
        !codexManagedMCPArgsExact(mcp.Args, mcp.Client)) {
      return base::Failf("project span is not the generated portable ORV MCP model");
    }
    if (codexRenderProjectSpan(mcp.Command, mcp.Args, mcp.Env) != text) {
      return base::Failf("project span bytes differ from the exact generated ORV structure");
    }
    return base::Ok();
  }
  ORV_ASSIGN_OR_RETURN(codexHookModel hooks, codexManagedHookModel(root));
  // Hooks decide the client first, then MCP; with neither present the render uses "codex".
  std::string client = !hooks.Client.empty() ? hooks.Client
                       : !mcp.Client.empty() ? mcp.Client
                                             : std::string("codex");
  if (mcp.Present) {
    if (mcp.Client != client || !codexManagedMCPArgsExact(mcp.Args, client)) {
      return base::Failf("global managed MCP client/args do not match the generated hook model");
    }
    // With hooks present, MCP must launch the same executable. Without hooks, the MCP command
    // alone must be an absolute path.
    if (!hooks.Executable.empty() && mcp.Command != hooks.Executable) {
      return base::Failf("global managed MCP command differs from the managed hook executable");
    }
    if (hooks.Events.empty() && !codexLegacyAbsolutePath(mcp.Command)) {
      return base::Failf("global managed MCP command is not an absolute installed executable");
    }
  }
  // The global span is re-rendered even when it holds no MCP server.
  if (codexRenderGlobalSpan(hooks.Executable, client, hooks.Events, mcp.Present, mcp.Command,
                            mcp.Args, mcp.Env) != text) {
    return base::Failf("global span bytes differ from the exact generated ORV structure");
  }
  return base::Ok();
}

}  // namespace orv::cli
