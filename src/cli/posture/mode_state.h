// The command-line side's reader and writer of the governance mode record
// <data home>/mode-state.json (the evaluators read it through the mode
// package). Read and written at each call; safe from any thread; concurrent
// writers each replace the whole file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::cli {

// Creates the data home (0755) and writes {mode, setAt, rearmAt (left out
// when 0), setBy, reason (both left out when empty)} as two-space indented
// JSON and one newline, mode 0644.
[[nodiscard]] base::Status modeWriteState(std::string_view mode, int64_t setAtMs, int64_t rearmAtMs,
                                          std::string_view setBy, std::string_view reason);

struct ModeState {
  std::string mode = "on";  // "on", "soft", "audit" or "off"
  int64_t setAt = 0;        // Unix milliseconds
  int64_t rearmAt = 0;      // Unix milliseconds; 0 when no re-arm is set
  std::string setBy;        // "api", "cli", "dashboard", "rearm" or empty
  std::string reason;
};

// The record as its writers emit it: two-space indented JSON in field order,
// rearmAt left out when 0, setBy and reason when empty, one newline.
std::string modeStateJSON(const ModeState& s);

// The stored mode record; the default (mode "on", the rest empty) when the
// file is missing or does not decode, or its mode word is not one of the
// four. Once the re-arm time has come: mode "on" with the stored setAt only.
ModeState modeReadFull();

}  // namespace orv::cli
