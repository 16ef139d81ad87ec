// The Codex wiring files of earlier versions (~/.codex/hooks.json, the
// project's .codex/mcp.json, the POSIX wrapper ~/.brindlecot/hooks/bin/bash)
// and the helpers the installer shares with them: the JSON guard that
// refuses repeated keys, side-file names next to a target and the
// verification read. A file is deleted only when it is exactly orv's own;
// one that mixes orv with anything else is refused; one that never mentions
// orv is left alone. Single-threaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/jsontree.h"
#include "cli/codex/checked_write.h"

namespace orv::cli {

// Exactly one JSON value, no object with a repeated key, nothing after it.
// With foldCase, keys that differ only in letter case count as repeats (for
// decoders that match keys without regard to case).
[[nodiscard]] base::Status codexRejectDuplicateJSONKeys(std::string_view bytes,
                                                        bool foldCase = false);

// A free side-file name ".orv-codex-<kind>-<random>" in the target's folder
// (reserved for a moment only: the no-replace moves refuse a taken name).
[[nodiscard]] base::Result<std::string> codexTransactionSidePath(const std::string& target,
                                                                 std::string_view kind);
// The strict read with the label "legacy Codex artifact".
[[nodiscard]] base::Result<codexFileState> codexReadFileState(const std::string& path);
[[nodiscard]] base::Result<base::json::Node> codexUnmarshalOwnershipJSON(std::string_view bytes);

struct codexOwnership {
  bool Mentions = false;  // for the MCP file: the orv entry is present
  bool Exact = false;
};
[[nodiscard]] base::Result<codexOwnership> codexLegacyHooksJSONOwned(std::string_view bytes);
[[nodiscard]] base::Result<codexOwnership> codexLegacyProjectJSONOwned(std::string_view bytes);
// The executable invocation of a wrapper text, when exactly one is found.
std::optional<std::string> codexLegacyWrapperInvocation(std::string_view text);
bool codexLegacyWrapperExact(std::string_view bytes);

std::string codexLegacyHooksPath();
std::string codexLegacyProjectMCPPath(const std::string& projectRoot);
std::string codexLegacyWrapperPath();
// A prepared deletion, nothing (absent or not orv's business), or a refusal.
[[nodiscard]] base::Result<std::optional<codexFileMutation>> codexPrepareLegacyDeletion(
    const std::string& path, std::string_view kind);
[[nodiscard]] base::Result<std::optional<codexFileMutation>> codexPrepareWrapperDeletion();

}  // namespace orv::cli
