// The command line's writer of the governance mode record
// <data home>/mode-state.json (the record and its reader: mode/state.h).
// Safe from any thread; concurrent writers each replace the whole file.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "mode/state.h"

namespace orv::cli {

// Creates the data home (0755) and writes {mode, setAt, rearmAt (left out
// when 0), setBy, reason (both left out when empty)} as two-space indented
// JSON and one newline, mode 0644, through a temporary file of its own.
[[nodiscard]] base::Status modeWriteState(std::string_view mode, int64_t setAtMs, int64_t rearmAtMs,
                                          std::string_view setBy, std::string_view reason);

}  // namespace orv::cli
