/*
 * Installs and removes the Grok adapter in two places, the project's .grok folder and the user's
 * home .grok folder. Each gets a hooks/orv-governance.json file and a config.toml holding the MCP
 * server table and the marked deny and ask permission entries. writeConfigToml reads config.toml,
 * checks that it parses, and renews the MCP table through withMcpTable. It then merges permissions
 * through grokMergePermissionContent, parses the result again and writes the file once. The
 * permission merge strips earlier marked spans and finds the [permission] table line by line. It
 * either appends a whole marked table or adds only the missing entries to the deny and ask arrays
 * found by grokFindCompactArray. Uninstall strips the same spans, then the MCP block, and rewrites
 * a file only when that changed its text.
 */
#include "cli/init/grok.h"

#include <algorithm>
#include <ostream>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/atomic_write.h"
#include "cli/init/claude.h"
#include "cli/init/hooks_common.h"
#include "cli/init/orv_command_spec.h"
#include "cli/init/toggles.h"
#include "config/paths.h"
#include "tomlzero/tomlzero.h"

namespace orv::cli {

namespace {

constexpr std::string_view kHooksFile = "orv-governance.json";

// Only the CRLF pair is turned into a line feed; a lone carriage return stays. The marker searches
// and the line splitting below rely on this.
std::string lf(std::string_view text) { return base::ReplaceAll(text, "\r\n", "\n"); }

std::string_view dropTrailingNewlines(std::string_view s) { return base::TrimRight(s, "\n"); }

// Copied into vectors because grokEnsureCompactList takes a vector<string>.
std::vector<std::string> denyEntries() {
  return {kInitClaudeDeny.begin(), kInitClaudeDeny.end()};
}
std::vector<std::string> askEntries() {
  return {kGrokPermissionAsk.begin(), kGrokPermissionAsk.end()};
}

// The command is JSON-quoted, so a resolved program path with quotes or backslashes still gives
// valid JSON. Each group has an empty matcher string and a timeout of 30.
std::string hookGroup(const std::string& command) {
  std::string quoted;
  base::json::AppendQuoted(quoted, command);
  return "      {\n"
         "        \"matcher\": \"\",\n"
         "        \"hooks\": [\n"
         "          {\"type\": \"command\", \"command\": " +
         quoted +
         ", \"timeout\": 30}\n"
         "        ]\n"
         "      }\n";
}

// The value of a basic string starting just after its opening quote at
// quote; next is just past the closing quote.
base::Result<std::pair<std::string, size_t>> scanBasicString(std::string_view text, size_t quote) {
  // Only \n and \t are decoded; any other escape keeps the character after the backslash. Example:
  // with text `"a\"b" x` and quote 0, the result is a"b with next 6.
  std::string value;
  for (size_t i = quote + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return std::pair{std::move(value), i + 1};
    if (c == '\\') {
      // A backslash as the last byte ends the loop and yields the unclosed-string error.
      if (i + 1 >= text.size()) break;
      const char e = text[++i];
      value.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
      continue;
    }
    value.push_back(c);
  }
  return base::Failf("unclosed TOML string");
}

// The launch spec of the MCP table: the bare name in the project file, the
// exact program in the home file.
base::Result<orvCommandSpec> grokSpec(bool project, const std::vector<std::string>& toolGroups) {
  // Both branches go through initApplyMcpToolGroups, so the tool groups apply to the project table
  // and the home table alike.
  orvCommandSpec spec;
  if (project) {
    spec.Command = "orv";
    spec.Args = {"mcp-server", "--client=grok"};
    spec.Env = {{"ORV_CLIENT", "grok"}};
  } else {
    ORV_ASSIGN_OR_RETURN(spec, resolveOrvCommandSpecGo("grok"));
  }
  return initApplyMcpToolGroups(spec, toolGroups);
}

// The text with the MCP table moved to its end, renewed.
std::string withMcpTable(std::string_view text, const orvCommandSpec& spec) {
  // The stripped permission spans are not lost: the caller runs grokMergePermissionContent on the
  // result, which writes them anew.
  std::string rest = codexStripMcpServerBlock(grokStripORVPermissionSpans(text), kInitMcpServerName);
  rest = std::string(dropTrailingNewlines(rest));
  // grokRenderMcpServerBlock takes a vector of pairs, which it sorts.
  std::vector<std::pair<std::string, std::string>> env(spec.Env.begin(), spec.Env.end());
  const std::string block = grokRenderMcpServerBlock(spec.Command, spec.Args, env);
  // One blank line separates the user's text from the block. Example: "a = 1\n\n" gives "a =
  // 1\n\n[mcp_servers.orv-governance]…\n", and an empty rest gives the block alone.
  return rest.empty() ? block + "\n" : rest + "\n\n" + block + "\n";
}

base::Status writeHooksFile(const std::string& grokDir, bool project, std::ostream& err) {
  const std::string dir = base::JoinPath(grokDir, "hooks");
  ORV_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  const std::string path = base::JoinPath(dir, kHooksFile);
  // The whole file is rewritten on every install; nothing the user added to it is kept.
  ORV_RETURN_IF_ERROR(atomicWriteMode(path, grokHooksJSON(project), 0644));
  err << "[orv] ✓ " << path << "\n";
  return base::Ok();
}

// The MCP table and the permission entries of one config.toml, in one
// write: no failure between the two leaves the file without its deny
// entries. A file that does not read as TOML, or whose merged text would
// not, is left as it was.
base::Status writeConfigToml(const std::string& path, bool mcpEnabled,
                             const std::vector<std::string>& toolGroups, bool project,
                             std::ostream& err) {
  ORV_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0755));
  std::string text;
  // A missing file counts as empty text; any other read error stops before anything is written.
  if (auto read = base::ReadFile(path)) {
    text = std::move(*read);
  } else if (!base::Is(read.error(), base::kNotExist)) {
    return base::FailWrap(read.error(), "read " + path);
  }
  if (auto doc = tomlzero::Parse(text); !doc) {
    return base::FailWrap(doc.error(), path + " is not valid TOML — leaving it unchanged");
  }
  std::string next = text;
  // With MCP off, an MCP table already in the file is left as it is; only the permission entries
  // are merged.
  if (mcpEnabled) {
    ORV_ASSIGN_OR_RETURN(orvCommandSpec spec, grokSpec(project, toolGroups));
    next = withMcpTable(next, spec);
  }
  next = grokMergePermissionContent(next);
  // The renderers and the merge drop trailing line feeds, so exactly one is put back here.
  if (!next.ends_with('\n')) next.push_back('\n');
  // The merged text is parsed again before writing. Text the scanner mishandled therefore fails
  // here and never reaches disk.
  if (auto doc = tomlzero::Parse(next); !doc) {
    return base::FailWrap(doc.error(),
                          "merging into " + path + " would not give valid TOML — leaving it unchanged");
  }
  ORV_RETURN_IF_ERROR(initWriteUserFile(path, next));
  if (mcpEnabled) {
    err << "[orv] ✓ " << path << "\n";
  } else {
    err << "[orv] MCP disabled by toggle — skipped " << path << " registration.\n";
  }
  err << "[orv] ✓ " << path << " [permission]\n";
  return base::Ok();
}

}  // namespace

// The home file gets initOrvHookCommand's form because the bare name may not be on the path there.
std::string grokORVHook(std::string_view sub, bool project) {
  return project ? "orv hook " + std::string(sub) : initOrvHookCommand(sub);
}

// The JSON is built as text: PreToolUse runs the "grok" sub and PostToolUse runs "post-eval".
std::string grokHooksJSON(bool project) {
  return "{\n"
         "  \"hooks\": {\n"
         "    \"PreToolUse\": [\n" +
         hookGroup(grokORVHook("grok", project)) +
         "    ],\n"
         "    \"PostToolUse\": [\n" +
         hookGroup(grokORVHook("post-eval", project)) +
         "    ]\n"
         "  }\n"
         "}\n";
}

std::string grokTomlQuote(std::string_view s) { return "\"" + codexEscapeToml(s) + "\""; }

// The env pairs are sorted, so the output does not depend on their order in the spec. Example: the
// project spec gives the header, command = "orv", args = ["mcp-server", "--client=grok"], a blank
// line, the env header and ORV_CLIENT = "grok". There is no final line feed.
std::string grokRenderMcpServerBlock(const std::string& command,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> quoted;
  for (const auto& a : args) quoted.push_back(grokTomlQuote(a));
  std::vector<std::string> lines = {"[mcp_servers.orv-governance]",
                                    "command = " + grokTomlQuote(command),
                                    "args = [" + base::Join(quoted, ", ") + "]"};
  if (!env.empty()) {
    auto sorted = env;
    std::sort(sorted.begin(), sorted.end());
    lines.emplace_back("");
    lines.emplace_back("[mcp_servers.orv-governance.env]");
    for (const auto& [k, v] : sorted) lines.push_back(k + " = " + grokTomlQuote(v));
  }
  return base::Join(lines, "\n");
}

// Each entry gets a trailing comma, which TOML arrays allow. This lets the span be removed later
// without touching the user's punctuation.
std::string grokRenderMarkedArrayEntries(const std::vector<std::string>& entries) {
  std::string out = "  " + std::string(kGrokPermissionBegin) + "\n";
  for (const auto& e : entries) out += "  " + grokTomlQuote(e) + ",\n";
  out += "  " + std::string(kGrokPermissionEnd) + "\n";
  return out;
}

// Used only when the file has no [permission] table; the whole table, header included, sits inside
// the markers.
std::string grokRenderORVPermissionTable() {
  std::string out = std::string(kGrokPermissionBegin) + "\n[permission]\ndeny = [\n";
  for (std::string_view e : kInitClaudeDeny) out += "  " + grokTomlQuote(e) + ",\n";
  out += "]\nask = [\n";
  for (std::string_view e : kGrokPermissionAsk) out += "  " + grokTomlQuote(e) + ",\n";
  out += "]\n" + std::string(kGrokPermissionEnd) + "\n";
  return out;
}

// Each pass removes one BEGIN…END pair together with the line feed after END, until no complete
// pair is left.
std::string grokStripORVPermissionSpans(std::string_view input) {
  std::string text = lf(input);
  for (;;) {
    const size_t first = text.find(kGrokPermissionBegin);
    if (first == std::string::npos) break;
    const size_t end = text.find(kGrokPermissionEnd, first);
    if (end == std::string::npos) break;  // an unpaired marker and what follows stay
    // From the last BEGIN before that END: a stray BEGIN line earlier in
    // the file, left by an edit, is the user's text, as are the tables
    // after it.
    size_t begin = text.rfind(kGrokPermissionBegin, end);
    size_t stop = end + kGrokPermissionEnd.size();
    if (stop < text.size() && text[stop] == '\n') ++stop;
    text.erase(begin, stop - begin);
  }
  while (text.find("\n\n\n") != std::string::npos) text = base::ReplaceAll(text, "\n\n\n", "\n\n");
  return text;
}

// Lines are compared after trimming, and only the first matching header starts the span. Any other
// bracketed line, such as [permission.x] or [[a]], ends it. Example:
// "a=1\n[permission]\ndeny=[]\n[other]\n" gives {4, 25}.
std::optional<grokTableSpan> grokFindTable(std::string_view text, std::string_view name) {
  const std::string header = "[" + std::string(name) + "]";
  std::optional<grokTableSpan> span;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    const size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    const std::string_view line = base::TrimSpace(text.substr(pos, next - pos));
    if (!span) {
      if (line == header) span = grokTableSpan{pos, text.size()};
    } else if (!line.empty() && line.front() == '[' && line.back() == ']' && line != header) {
      span->end = pos;
      return span;
    }
    pos = next;
  }
  return span;
}

// Only double-quoted strings become values. Commas and whitespace are skipped, and a # skips to
// the line end. The first ] outside a string or comment closes the array.
base::Result<grokArraySpan> grokScanStringArray(std::string_view text, size_t open) {
  grokArraySpan span;
  span.open = open;
  for (size_t i = open + 1; i < text.size();) {
    const char c = text[i];
    if (c == ']') {
      span.close = i;
      return span;
    }
    if (c == '"') {
      ORV_ASSIGN_OR_RETURN(auto str, scanBasicString(text, i));
      span.values.push_back(std::move(str.first));
      i = str.second;
      continue;
    }
    if (c == '#') {
      const size_t eol = text.find('\n', i);
      i = eol == std::string_view::npos ? text.size() : eol;
      continue;
    }
    ++i;
  }
  return base::Failf("unclosed TOML array");
}

// The key must be followed only by spaces or tabs and then '=', so "denyx = [" does not match
// "deny". The '[' must be on the same line. An array that scans as unclosed counts as not found.
std::optional<grokArraySpan> grokFindCompactArray(std::string_view section, std::string_view key) {
  size_t pos = 0;
  while (pos < section.size()) {
    const size_t eol = section.find('\n', pos);
    const size_t next = eol == std::string_view::npos ? section.size() : eol + 1;
    const std::string_view line = base::TrimSpace(section.substr(pos, next - pos));
    // The trimmed line still points into section, so this offset plus i is the '[' position in
    // section.
    const size_t lineStart = static_cast<size_t>(line.data() - section.data());
    if (!line.empty() && line.front() != '#' && line.starts_with(key)) {
      size_t i = key.size();
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i < line.size() && line[i] == '=') {
        ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i < line.size() && line[i] == '[') {
          auto scanned = grokScanStringArray(section, lineStart + i);
          if (!scanned) return std::nullopt;
          return std::move(*scanned);
        }
      }
    }
    pos = next;
  }
  return std::nullopt;
}

// Example for a missing key: section "[permission]\nask = []\n\n" has body "[permission]\nask =
// []" and trailing "\n". The new deny array follows the body and the one blank line follows the
// new array, as it followed the section before.
std::string grokEnsureCompactList(std::string_view section, std::string_view key,
                                  const std::vector<std::string>& entries) {
  auto array = grokFindCompactArray(section, key);
  if (!array) {
    // The array goes after the section's last line; the blank lines that
    // followed that line follow the array (its own line end is the first
    // of the trailing line feeds), so the layout is the same on every run.
    const std::string_view body = dropTrailingNewlines(section);
    std::string_view trailing = section.substr(body.size());
    if (!trailing.empty()) trailing.remove_prefix(1);
    return std::string(body) + "\n" + std::string(key) + " = [\n" +
           grokRenderMarkedArrayEntries(entries) + "]\n" + std::string(trailing);
  }
  // Entries already present and repeats within entries are both skipped.
  std::vector<std::string> missing;
  for (const auto& e : entries) {
    if (std::find(array->values.begin(), array->values.end(), e) == array->values.end() &&
        std::find(missing.begin(), missing.end(), e) == missing.end()) {
      missing.push_back(e);
    }
  }
  // Nothing missing returns the section byte for byte, so a rerun does not rewrite the array.
  if (missing.empty()) return std::string(section);
  // Leading line feeds go too: the new section puts one after "[" itself,
  // so a second install gives the same bytes instead of a growing gap.
  std::string inner(base::TrimLeft(
      base::TrimRight(section.substr(array->open + 1, array->close - array->open - 1), " \t\n"),
      "\n"));
  // A comma is added only when the user's last item has none, so the marked entries continue a
  // valid list.
  if (!inner.empty()) {
    if (!base::TrimSpace(inner).ends_with(',')) inner.push_back(',');
    inner.push_back('\n');
  }
  // Example: deny = ["a"] with "b" missing becomes deny = [, then "a",, then the BEGIN line, "b",
  // and the END line, then ]. Everything from the old ] onward is kept.
  return std::string(section.substr(0, array->open + 1)) + "\n" + inner +
         grokRenderMarkedArrayEntries(missing) + std::string(section.substr(array->close));
}

std::string grokMergePermissionContent(std::string_view input) {
  // Old spans are stripped first, so entries written by an earlier run are not found as present
  // and the markers are not nested.
  const std::string text(dropTrailingNewlines(grokStripORVPermissionSpans(lf(input))));
  auto table = grokFindTable(text, "permission");
  if (!table) {
    // Without a table, the whole marked table is appended after one blank line, or forms the
    // entire text when the file was empty.
    return text + (text.empty() ? "" : "\n\n") + grokRenderORVPermissionTable();
  }
  std::string section = text.substr(table->start, table->end - table->start);
  section = grokEnsureCompactList(section, "deny", denyEntries());
  section = grokEnsureCompactList(section, "ask", askEntries());
  // Only the section is replaced; text before and after the table keeps its bytes.
  return text.substr(0, table->start) + section + text.substr(table->end);
}

base::Status initInstallGrokWithToggles(const std::string& projectRoot, bool mcpEnabled,
                                        const std::vector<std::string>& toolGroups,
                                        std::ostream& err) {
  auto fail = [](const base::Error& e) { return base::FailWrap(e, "grok"); };
  const std::string projectDir = base::JoinPath(projectRoot, ".grok");
  const std::string homeDir = base::JoinPath(config::Home(), ".grok");
  // Both hooks files are written before any config.toml. A failure stops the install, leaving
  // earlier writes in place, and errors are wrapped with "grok".
  if (auto st = writeHooksFile(projectDir, true, err); !st) return fail(st.error());
  if (auto st = writeHooksFile(homeDir, false, err); !st) return fail(st.error());
  // The project config is written first, then the home config, each with its own launch spec.
  for (const auto& [dir, project] : {std::pair{projectDir, true}, std::pair{homeDir, false}}) {
    if (auto st = writeConfigToml(base::JoinPath(dir, "config.toml"), mcpEnabled, toolGroups,
                                  project, err);
        !st) {
      return fail(st.error());
    }
  }
  err << "[orv] Grok adapter installed.\n"
      << "[orv] Restart Grok to load the orv-governance MCP server + PreToolUse/PostToolUse "
         "hooks.\n"
      << "[orv] Project hooks require /hooks-trust (or --trust) before they run.\n";
  return base::Ok();
}

base::Status initUninstallGrok(const std::string& projectRoot, std::ostream& err) {
  const std::string dirs[] = {base::JoinPath(projectRoot, ".grok"),
                              base::JoinPath(config::Home(), ".grok")};
  for (const std::string& dir : dirs) {
    // Removal is reported per file; a missing file does not stop the loop.
    initRemoveFileReported(base::JoinPath(dir, "hooks", kHooksFile), err);
  }
  for (const std::string& dir : dirs) {
    const std::string path = base::JoinPath(dir, "config.toml");
    auto text = base::ReadFile(path);
    // A config.toml that is missing or unreadable is skipped.
    if (!text) continue;
    // Spans first: the table removal runs to the next header, which would
    // take the BEGIN line of an own table written right after it.
    std::string rest(dropTrailingNewlines(grokStripORVPermissionSpans(*text)));
    rest = std::string(dropTrailingNewlines(codexStripMcpServerBlock(rest, kInitMcpServerName)));
    // Both sides are compared without trailing line feeds, so a file with nothing of the program's
    // in it is not rewritten.
    if (rest == dropTrailingNewlines(*text)) continue;
    // An empty remainder is written as an empty file, not deleted. A failed write prints nothing
    // and the loop goes on.
    if (initWriteUserFile(path, rest.empty() ? "" : rest + "\n")) {
      err << "[orv] Removed orv-governance from " << path << "\n";
    }
  }
  return base::Ok();
}

}  // namespace orv::cli
