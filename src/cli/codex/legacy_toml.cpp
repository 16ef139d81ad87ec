/*
 * Decides whether launch commands, the MCP server table and [[hooks]] blocks in TOML config are
 * exactly what earlier installs wrote, and cuts those pieces out of a config text. Small path
 * helpers strip outer quotes and turn backslashes into slashes, so POSIX and Windows paths compare
 * alike. codexLegacyLaunchExact accepts only three launcher families with fixed argument lists.
 * The TOML matchers locate blocks through header spans, refuse comments that blur ownership,
 * remove spans from the end backwards and require the result to parse again.
 */
#include "cli/codex/legacy_toml.h"

#include <algorithm>

#include "base/text.h"
#include "cli/codex/ownership.h"
#include "cli/codex/strict_read.h"

namespace orv::cli {

namespace {

// Compared against slash-normalized paths, so a backslashed Windows path to the same script also
// matches.
constexpr std::string_view kLegacyCLISuffix = "/brindlecot-gov/src/cli.ts";
constexpr std::array<std::string_view, 8> kDirectExecutables = {
    "orv",             "orv.exe",          "orv-linux-x64",    "orv-win32-x64",
    "orv-darwin-x64",  "orv-linux-arm64",  "orv-darwin-arm64", "orv-win32-x64.exe"};

// Quote characters are trimmed only at the ends, and inner ones stay; e.g. 'C:\x\orv.exe' becomes
// C:/x/orv.exe.
std::string normalizePath(std::string_view path) {
  return base::ReplaceAll(base::Trim(path, "'\""), "\\", "/");
}

bool hasQuote(std::string_view s) { return s.find_first_of("'\"") != std::string_view::npos; }

bool isDirect(std::string_view base) {
  return std::find(kDirectExecutables.begin(), kDirectExecutables.end(), base) !=
         kDirectExecutables.end();
}

// True when the header path starts with every part of p in order; longer paths also match, so
// [mcp_servers, <name>, env] counts.
bool pathHasPrefix(const std::vector<std::string>& path, std::initializer_list<std::string_view> p) {
  if (path.size() < p.size()) return false;
  size_t i = 0;
  for (std::string_view part : p) {
    if (path[i++] != part) return false;
  }
  return true;
}

}  // namespace

std::string codexLegacyPathBasename(std::string_view path) {
  std::string p(base::TrimRight(normalizePath(path), "/"));
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// After backslashes become slashes, three forms count: a // path with at least three parts whose
// first two and last are non-empty (e.g. //srv/share/orv), a leading slash, or a drive letter
// followed by :/ (e.g. C:/x). A // path that fails the first test is not absolute, C: and C:x are
// relative, and surrounding whitespace fails.
bool codexLegacyAbsolutePath(std::string_view path) {
  if (path.empty() || base::TrimSpace(path) != path) return false;
  const std::string n = base::ReplaceAll(path, "\\", "/");
  if (n.starts_with("//")) {
    const auto parts = base::Split(std::string_view(n).substr(2), "/");
    return parts.size() >= 3 && !parts[0].empty() && !parts[1].empty() && !parts.back().empty();
  }
  if (n.starts_with('/')) return true;
  if (n.size() > 2 && std::isalpha(static_cast<unsigned char>(n[0])) && n[1] == ':') {
    return n[2] == '/';
  }
  return false;
}

// The command must be an unquoted bare name or absolute path with no surrounding whitespace; the
// result is its lowercased basename, e.g. /usr/bin/NPX gives npx, while a relative bin/orv fails.
std::pair<std::string, bool> codexLegacyLauncherCommand(std::string_view command) {
  if (command.empty() || base::TrimSpace(command) != command || hasQuote(command)) return {"", false};
  const std::string norm = normalizePath(command);
  const std::string last = codexLegacyPathBasename(command);
  if (norm != last && !codexLegacyAbsolutePath(command)) return {"", false};
  return {base::ToLower(last), true};
}

bool codexLegacyAbsoluteCLIPath(std::string_view path) {
  return !hasQuote(path) && codexLegacyAbsolutePath(path) &&
         normalizePath(path).ends_with(kLegacyCLISuffix);
}

// Direct executables take [mcp-server]; npx takes a fixed three-item list ending in mcp-server;
// bun takes run, an absolute path ending in kLegacyCLISuffix, and mcp-server. With allowClientArg
// and a client of codex or codex-desktop, the list may also end in --client=<client>; any other
// launcher fails.
bool codexLegacyLaunchExact(std::string_view command, const std::vector<std::string>& args,
                            std::string_view client, bool allowClientArg) {
  auto [launcher, ok] = codexLegacyLauncherCommand(command);
  if (!ok) return false;
  std::vector<std::string> expected;
  if (isDirect(launcher)) {
    expected = {"mcp-server"};
  } else if (launcher == "npx" || launcher == "npx.cmd") {
    expected = {"-y", "@brindlecot/orv", "mcp-server"};
  } else if (launcher == "bun" || launcher == "bun.exe") {
    // The bun script path varies, so it is checked and then copied into the expected list; fewer
    // than three args could never match.
    if (args.size() < 3 || !codexLegacyAbsoluteCLIPath(args[1])) return false;
    expected = {"run", args[1], "mcp-server"};
  } else {
    return false;
  }
  if (args == expected) return true;
  if (allowClientArg && (client == "codex" || client == "codex-desktop")) {
    expected.push_back("--client=" + std::string(client));
    return args == expected;
  }
  return false;
}

bool codexLooksLikeOrvCommand(std::string_view commandLine) {
  if (commandLine.find("@brindlecot/orv") != std::string_view::npos) return true;
  for (const std::string& word : base::Fields(commandLine)) {
    std::string w(base::Trim(word, "'\""));
    w = base::ReplaceAll(w, "\\", "/");
    if (w.size() >= 2 && std::isalpha(static_cast<unsigned char>(w[0])) && w[1] == ':') {
      w = w.substr(2);
    }
    const size_t slash = w.rfind('/');
    const std::string last = base::ToLower(slash == std::string::npos ? w : w.substr(slash + 1));
    if (last == "orv" || last == "orv.exe") return true;
  }
  return false;
}

// Returns false when mcp_servers is missing or not a table, or lacks the entry. An entry that
// exists but is not exactly the legacy shape is an error, not false, so callers cannot silently
// keep or drop it.
base::Result<bool> codexLegacyMCPExact(const tomlzero::Table& root) {
  const tomlzero::Value* servers = tomlzero::Find(root, "mcp_servers");
  if (servers == nullptr || !servers->is_table()) return false;
  const tomlzero::Value* entry = servers->Find(kCodexMcpServerName);
  if (entry == nullptr) return false;
  if (!entry->is_table()) return base::Failf("conflicting mcp_servers.orv-governance value");
  const tomlzero::Value* command = entry->Find("command");
  const tomlzero::Value* args = entry->Find("args");
  const tomlzero::Value* env = entry->Find("env");
  std::vector<std::string> argv;
  const tomlzero::Value* client =
      env != nullptr && env->is_table() && env->table().size() == 1 ? env->Find("ORV_CLIENT")
                                                                   : nullptr;
  const bool shape = command != nullptr && command->is_string() && args != nullptr &&
                     codexStringList(*args, &argv) && client != nullptr && client->is_string() &&
                     (client->string() == "codex" || client->string() == "codex-desktop");
  // The short-circuit in shape ensures command and client are non-null before they are
  // dereferenced here.
  if (!shape || !codexLegacyLaunchExact(command->string(), argv, client->string(), true)) {
    return base::Failf("conflicting mcp_servers.orv-governance block is not an exact ORV legacy "
                       "entry");
  }
  if (const tomlzero::Value* tools = entry->Find("tools");
      tools != nullptr && !codexLegacyToolsExact(*tools)) {
    return base::Failf("conflicting legacy ORV MCP tools block");
  }
  for (const auto& [key, _] : entry->table()) {
    if (key != "command" && key != "args" && key != "env" && key != "tools") {
      return base::Failf("conflicting legacy ORV MCP key {}", base::Quote(key));
    }
  }
  return true;
}

// A block that is not a single [[hooks]] table named after the server yields a default match, so
// other hook blocks are skipped. Once the name matches, it is an error unless when is
// pre_tool_use, the command splits on whitespace into a known launch with no client argument, and
// the keys are only name, when and command.
base::Result<codexLegacyHookMatch> codexLegacyHookBlockExact(std::string_view block) {
  ORV_ASSIGN_OR_RETURN(tomlzero::Table root, codexValidateTOML("legacy ORV hook table", block));
  const tomlzero::Value* hooks = tomlzero::Find(root, "hooks");
  if (hooks == nullptr || !hooks->is_array() || hooks->array().size() != 1 ||
      !hooks->array()[0].is_table()) {
    return codexLegacyHookMatch{};
  }
  const tomlzero::Value& entry = hooks->array()[0];
  const tomlzero::Value* name = entry.Find("name");
  if (name == nullptr || !name->is_string() || name->string() != kCodexMcpServerName) {
    return codexLegacyHookMatch{};
  }
  const tomlzero::Value* when = entry.Find("when");
  const tomlzero::Value* command = entry.Find("command");
  bool ok = when != nullptr && when->is_string() && when->string() == "pre_tool_use" &&
            command != nullptr && command->is_string();
  if (ok) {
    std::vector<std::string> words = base::Fields(command->string());
    ok = words.size() >= 2 &&
         codexLegacyLaunchExact(words[0], std::vector<std::string>(words.begin() + 1, words.end()),
                                "", false);
  }
  if (!ok) return base::Failf("conflicting [[hooks]] name=orv-governance block");
  for (const auto& [key, _] : entry.table()) {
    if (key != "name" && key != "when" && key != "command") {
      return base::Failf("conflicting legacy ORV hook key {}", base::Quote(key));
    }
  }
  return codexLegacyHookMatch{true, true};
}

// Returns the end offset of the last non-comment expression; the removal cuts the block only up to
// there. The earliest comment must start after that end and on a later line: `command = "x" #
// note` fails as attached, while a comment on a following line of its own stays outside the cut.
base::Result<size_t> codexLegacyTableOwnedEnd(std::string_view block) {
  ORV_ASSIGN_OR_RETURN(tomlzero::Document doc, tomlzero::Parse(block));
  size_t owned = 0;
  bool any = false;
  const tomlzero::Expression* firstComment = nullptr;
  for (const auto& e : doc.Expressions) {
    if (e.Kind == tomlzero::ExpressionComment) {
      if (firstComment == nullptr || e.Start < firstComment->Start) firstComment = &e;
      continue;
    }
    any = true;
    owned = std::max(owned, e.End);
  }
  if (!any) return base::Failf("legacy ORV table has no owned expressions");
  if (firstComment != nullptr) {
    if (firstComment->Start < owned) {
      return base::Failf("legacy ORV hook table contains an inline or attached comment; refusing "
                         "to guess ownership");
    }
    if (block.substr(owned, firstComment->Start - owned).find('\n') == std::string_view::npos) {
      return base::Failf("legacy ORV hook table has an attached trailing comment; refusing to "
                         "guess ownership");
    }
  }
  return owned;
}

// Erases from the highest Start down, so each erase leaves the offsets of spans before it valid;
// ranges is taken by value, so the caller's order is untouched.
std::string codexRemoveRanges(std::string_view data, std::vector<codexManagedSpan> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const codexManagedSpan& a, const codexManagedSpan& b) { return a.Start > b.Start; });
  std::string out(data);
  for (const auto& r : ranges) out.erase(r.Start, r.End - r.Start);
  return out;
}

// Removes the exact MCP entry's header blocks and the owned part of each exact [[hooks]] block. A
// non-exact MCP entry, a '#' inside an MCP block, or hook comments that cannot be separated fail
// the whole removal. With nothing to cut the data is returned unchanged; otherwise the edited text
// is parsed again, and a parse failure is an error.
base::Result<codexLegacyRemoval> codexRemoveExactLegacyTOML(std::string_view path,
                                                           std::string_view data) {
  ORV_ASSIGN_OR_RETURN(tomlzero::Table root, codexValidateTOML(path, data));
  ORV_ASSIGN_OR_RETURN(std::vector<codexTOMLHeader> headers, codexTOMLHeaders(data));
  ORV_ASSIGN_OR_RETURN(bool mcp, codexLegacyMCPExact(root));
  std::vector<codexManagedSpan> cuts;
  codexLegacyRemoval out;
  if (mcp) {
    bool any = false;
    for (const auto& h : headers) {
      if (!pathHasPrefix(h.Path, {"mcp_servers", kCodexMcpServerName})) continue;
      if (data.substr(h.Start, h.End - h.Start).find('#') != std::string_view::npos) {
        return base::Failf("legacy ORV MCP block contains comments; refusing to guess ownership");
      }
      // Each cut starts at the header line itself, so the [mcp_servers.<name>...] line goes with
      // its body.
      cuts.push_back({true, h.Start, h.Start, h.End});
      any = true;
    }
    if (!any) {
      return base::Failf("legacy ORV MCP value is not represented by removable table blocks");
    }
    out.MCP = true;
  }
  for (const auto& h : headers) {
    if (!h.Array || h.Path != std::vector<std::string>{"hooks"}) continue;
    const std::string_view block = data.substr(h.Start, h.End - h.Start);
    ORV_ASSIGN_OR_RETURN(codexLegacyHookMatch m, codexLegacyHookBlockExact(block));
    if (!m.Exact) continue;
    ORV_ASSIGN_OR_RETURN(size_t owned, codexLegacyTableOwnedEnd(block));
    // Only up to the owned end is cut, so a comment on its own later line stays in the file.
    cuts.push_back({true, h.Start, h.Start, h.Start + owned});
    ++out.HookBlocks;
  }
  if (cuts.empty()) {
    out.Data = std::string(data);
    return out;
  }
  out.Data = codexRemoveRanges(data, cuts);
  if (auto again = tomlzero::Parse(out.Data); !again) {
    return base::FailWrap(again.error(), "legacy migration produced invalid TOML");
  }
  return out;
}

}  // namespace orv::cli
