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

namespace orv::cli {

// Exactly one JSON value, no object with a repeated key, nothing after it.
// With foldCase, keys that differ only in letter case count as repeats (for
// decoders that match keys without regard to case).
[[nodiscard]] base::Status codexRejectDuplicateJSONKeys(std::string_view bytes,
                                                        bool foldCase = false);

}  // namespace orv::cli
