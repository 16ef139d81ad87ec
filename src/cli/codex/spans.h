// The spans of a Codex config.toml that orv owns: two comment lines fencing
// one contiguous block, found again in the file's bytes, rendered as text
// and spliced in, so every byte outside the block stays as it was. The
// rendering is a format: a span is orv's own only when it is byte-identical
// to what these functions produce. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/init/claude.h"

namespace orv::cli {

inline constexpr std::string_view kCodexGlobalBeginMarker =
    "# BEGIN ORV CODEX GOVERNANCE (managed by orv; do not edit)";
inline constexpr std::string_view kCodexGlobalEndMarker =
    "# END ORV CODEX GOVERNANCE (managed by orv; do not edit)";
inline constexpr std::string_view kCodexProjectBeginMarker =
    "# BEGIN ORV CODEX PROJECT MCP (managed by orv; do not edit)";
inline constexpr std::string_view kCodexProjectEndMarker =
    "# END ORV CODEX PROJECT MCP (managed by orv; do not edit)";
inline constexpr std::string_view kCodexMcpServerName = "orv-governance";
// The MCP tools pre-approved in Codex, in rendering order.
inline constexpr std::array<std::string_view, 3> kCodexApprovedTools = {"orv_check", "orv_evaluate",
                                                                        "orv_status"};

// Start is the line break before the begin marker line (0 when that line is
// the first), so cutting Start..End takes that break too; MarkerStart is the
// begin line's first byte; End is just past the end marker line.
struct codexManagedSpan {
  bool Found = false;
  size_t Start = 0;
  size_t MarkerStart = 0;
  size_t End = 0;
};

struct codexTOMLHeader {
  std::vector<std::string> Path;
  bool Array = false;
  size_t Start = 0;  // first byte of the header's line
  size_t End = 0;    // next header's Start, or the file length
};

// The six Claude Code events wired into Codex, in the event table's order.
std::vector<initClaudeHookEvent> codexNativeHookEvents();
std::vector<std::string> codexManagedHookArgs(const initClaudeHookEvent& event,
                                              std::string_view client);

// A marker counts only as a comment alone on its line, from the first column.
[[nodiscard]] base::Result<codexManagedSpan> codexFindManagedSpan(std::string_view data,
                                                                  std::string_view begin,
                                                                  std::string_view end);
bool codexManagedSpansOverlap(const codexManagedSpan& a, const codexManagedSpan& b);
[[nodiscard]] base::Result<std::vector<codexTOMLHeader>> codexTOMLHeaders(std::string_view data);
std::string codexAppendSpan(std::string_view data, std::string_view span, std::string_view newline);
[[nodiscard]] base::Result<std::string> codexManagedSpanLF(std::string_view span);

std::string codexPosixQuote(std::string_view word);
std::string codexWindowsQuote(std::string_view word);
std::string codexCommandLine(std::string_view program, const std::vector<std::string>& args,
                             bool windows);

std::string codexRenderHookTables(std::string_view program, std::string_view client,
                                  const std::vector<initClaudeHookEvent>& events);
std::string codexRenderMCPBlock(std::string_view command, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env);
std::string codexRenderGlobalSpan(std::string_view program, std::string_view client,
                                  const std::vector<initClaudeHookEvent>& events, bool mcp,
                                  std::string_view command, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env);
std::string codexRenderProjectSpan(std::string_view command, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env);

}  // namespace orv::cli
