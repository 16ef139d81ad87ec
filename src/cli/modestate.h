// The command-line side's full reader of the governance mode file
// <data home>/mode-state.json. Reads the file at each call; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace orv::cli {

struct ModeState {
  std::string mode = "on";  // "on", "soft", "audit" or "off"
  int64_t setAt = 0;        // Unix milliseconds
  int64_t rearmAt = 0;      // Unix milliseconds; 0 when no re-arm is set
  std::string setBy;        // "api", "cli", "dashboard", "rearm" or empty
  std::string reason;
};

// The stored mode record; the default (mode "on", the rest empty) when the
// file is missing or does not decode, or its mode word is not one of the
// four. Once the re-arm time has come: mode "on" with the stored setAt only.
ModeState modeReadFull();

}  // namespace orv::cli
