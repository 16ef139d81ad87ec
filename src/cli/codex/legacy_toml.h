// The Codex wiring of earlier releases, written without managed spans: a
// plain [mcp_servers.orv-governance] table and [[hooks]] blocks launching
// the program in one of a few known ways. They are removed only when they
// are byte-for-byte those forms; anything else under orv's names is a
// conflict that stops the caller. Also the range cutter every span and
// legacy removal uses, and the path recognisers the legacy JSON checks
// share. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/codex/spans.h"
#include "tomlzero/tomlzero.h"

namespace orv::cli {

std::string codexLegacyPathBasename(std::string_view path);
bool codexLegacyAbsolutePath(std::string_view path);
// The launcher's last element in lower case, and whether it is usable.
std::pair<std::string, bool> codexLegacyLauncherCommand(std::string_view command);
bool codexLegacyAbsoluteCLIPath(std::string_view path);
bool codexLegacyLaunchExact(std::string_view command, const std::vector<std::string>& args,
                            std::string_view client, bool allowClientArg);
bool codexLooksLikeOrvCommand(std::string_view commandLine);

// Present (and exact), or an error for a conflicting table.
[[nodiscard]] base::Result<bool> codexLegacyMCPExact(const tomlzero::Table& root);
struct codexLegacyHookMatch {
  bool Named = false;  // a [[hooks]] entry named orv-governance
  bool Exact = false;
};
[[nodiscard]] base::Result<codexLegacyHookMatch> codexLegacyHookBlockExact(std::string_view block);
[[nodiscard]] base::Result<size_t> codexLegacyTableOwnedEnd(std::string_view block);

// Cuts every Start..End range; the ranges must not overlap.
std::string codexRemoveRanges(std::string_view data, std::vector<codexManagedSpan> ranges);

struct codexLegacyRemoval {
  std::string Data;
  int HookBlocks = 0;
  bool MCP = false;
};
[[nodiscard]] base::Result<codexLegacyRemoval> codexRemoveExactLegacyTOML(std::string_view path,
                                                                         std::string_view data);

}  // namespace orv::cli
