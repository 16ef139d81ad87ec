// The Grok adapter of `init`: in the project's and the user's .grok folder
// it writes a hooks file running `orv hook grok` before and `orv hook
// post-eval` after every tool call, the governance MCP server table and the
// program's deny and ask permission entries, fenced by marker comments, in
// config.toml. config.toml is edited as text (a small scanner finds the
// [permission] table and its string arrays), so the user's own tables,
// keys and values stay; each file is written once per install and only when
// both its old and its new text read as TOML. Messages go to the given error
// stream. Single-threaded.
#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::cli {

inline constexpr std::string_view kGrokPermissionBegin =
    "# BEGIN ORV GROK PERMISSION (managed by orv; do not edit)";
inline constexpr std::string_view kGrokPermissionEnd =
    "# END ORV GROK PERMISSION (managed by orv; do not edit)";
inline constexpr std::array<std::string_view, 4> kGrokPermissionAsk = {
    "Bash(curl *)", "Bash(wget *)", "WebFetch", "WebSearch"};

// The hook command for sub ("grok" or "post-eval"): the bare name in the
// project file, the program (shell-safely quoted) in the home file.
std::string grokORVHook(std::string_view sub, bool project);
// The whole hooks file for a project or the home folder.
std::string grokHooksJSON(bool project);
std::string grokRenderMcpServerBlock(const std::string& command,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& env);
std::string grokTomlQuote(std::string_view s);
std::string grokRenderORVPermissionTable();
std::string grokRenderMarkedArrayEntries(const std::vector<std::string>& entries);
std::string grokStripORVPermissionSpans(std::string_view text);
std::string grokMergePermissionContent(std::string_view text);

// Positions are byte offsets into the text given.
struct grokTableSpan {
  size_t start = 0;  // the header line's first byte
  size_t end = 0;    // the next table header line's first byte, or the end
};
std::optional<grokTableSpan> grokFindTable(std::string_view text, std::string_view name);
struct grokArraySpan {
  size_t open = 0;   // the "["
  size_t close = 0;  // the "]"
  std::vector<std::string> values;  // the basic strings in it
};
std::optional<grokArraySpan> grokFindCompactArray(std::string_view section, std::string_view key);
// From just after "[" at open; the error is "unclosed TOML array" or
// "unclosed TOML string".
[[nodiscard]] base::Result<grokArraySpan> grokScanStringArray(std::string_view text, size_t open);
std::string grokEnsureCompactList(std::string_view section, std::string_view key,
                                  const std::vector<std::string>& entries);

[[nodiscard]] base::Status initInstallGrokWithToggles(const std::string& projectRoot,
                                                      bool mcpEnabled,
                                                      const std::vector<std::string>& toolGroups,
                                                      std::ostream& err);
// Best effort; never fails.
base::Status initUninstallGrok(const std::string& projectRoot, std::ostream& err);

}  // namespace orv::cli
