// The two checks that keep orv's delivery paths into Codex apart (Codex
// loads both hook sources, so a call would be governed twice): before a
// native install, the enabled-plugin check asks `codex plugin list` and
// refuses while the orv-governance plugin is enabled or the answer cannot be
// trusted; the Codex hook running as the plugin's hook refuses beside a
// native global span. Both fail closed and change nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace orv::cli {

inline constexpr std::string_view kCodexPluginID = "orv-governance@personal";
// A `codex` that does not answer in time, or answers more than this, is
// not trusted.
inline constexpr std::chrono::seconds kCodexPluginListTimeout{10};
inline constexpr size_t kCodexPluginListMaxBytes = 1 << 20;

bool codexValidPluginID(std::string_view id);
// Runs `codex plugin list --available --json` (found on PATH); its output.
[[nodiscard]] base::Result<std::string> codexPluginListQuery();
[[nodiscard]] base::Status codexCheckEnabledPluginConflict();
// An error when the global config holds the native span or cannot be read
// strictly; nothing otherwise.
[[nodiscard]] base::Status codexCheckPluginNativeConflict();

}  // namespace orv::cli
