// Whether orv's native Codex wiring is present, for the Codex hook running
// as the orv-governance plugin's hook: Codex loads both hook sources, so a
// tool call would be governed twice. Reads the global Codex config.toml
// strictly (no link followed, a regular file with one link that does not
// change while read), checks that it is TOML and that the managed spans are
// balanced and apart, and reports the native span. Changes nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::cli {

inline constexpr std::string_view kCodexGlobalBeginMarker =
    "# BEGIN ORV CODEX GOVERNANCE (managed by orv; do not edit)";
inline constexpr std::string_view kCodexGlobalEndMarker =
    "# END ORV CODEX GOVERNANCE (managed by orv; do not edit)";
inline constexpr std::string_view kCodexProjectBeginMarker =
    "# BEGIN ORV CODEX PROJECT MCP (managed by orv; do not edit)";
inline constexpr std::string_view kCodexProjectEndMarker =
    "# END ORV CODEX PROJECT MCP (managed by orv; do not edit)";

// CODEX_HOME trimmed and cleaned when not blank, else <home>/.codex.
std::string codexHomeDir();
// <Codex home>/config.toml.
std::string codexConfigTomlPath();

// Where a managed span lies: Start is the line break before the begin
// marker line (0 when that line is the first), MarkerStart the begin line's
// first byte, End just past the end marker line.
struct CodexManagedSpan {
  bool Found = false;
  size_t Start = 0;
  size_t MarkerStart = 0;
  size_t End = 0;
};
// A marker counts only as a comment alone on its line, from the first column.
[[nodiscard]] base::Result<CodexManagedSpan> codexFindManagedSpan(std::string_view data,
                                                                  std::string_view begin,
                                                                  std::string_view end);

// The content of path read through one no-follow handle; none when the file
// does not exist. label names the kind of file in messages.
[[nodiscard]] base::Result<std::optional<std::string>> codexReadStrict(const std::string& path,
                                                                       std::string_view label);

// An error when the global config holds the native span or cannot be read
// strictly; nothing otherwise.
[[nodiscard]] base::Status codexCheckPluginNativeConflict();

}  // namespace orv::cli
