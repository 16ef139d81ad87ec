// The governance mode record, <data home>/mode-state.json, as both of its
// writers (the mode commands and the dashboard) build it and as they read
// it back in full. The evaluators read only the mode word (mode.h). Each
// writer chooses how it puts the text on disk. Reads the file at each call;
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::mode {

struct State {
  std::string mode = "on";  // "on", "soft", "audit" or "off"
  int64_t setAt = 0;        // Unix milliseconds
  int64_t rearmAt = 0;      // Unix milliseconds; 0 when no re-arm is set
  std::string setBy;        // "api", "cli", "dashboard", "rearm" or empty
  std::string reason;
};

// The record as its writers emit it: two-space indented JSON in field order,
// rearmAt left out when 0, setBy and reason when empty, one newline.
std::string StateJSON(const State& s);

// The stored record; the default (mode "on", the rest empty) when the file
// is missing or does not decode, or its mode word is not one of the four.
// A setBy outside the four known writers reads as empty. Once the re-arm
// time has come: mode "on" with the stored setAt only.
State ReadState();

// Whether word is one of the four modes (exact, lower case).
bool IsMode(std::string_view word);

// The largest mode-state.json any reader takes; a bigger file reads as
// absent. The record is a few hundred bytes even with a long reason.
inline constexpr size_t kMaxStateFileBytes = 1 << 20;

// The text of mode-state.json, for every reader of it: nothing when it is
// missing, not a regular file or over kMaxStateFileBytes. A device or FIFO
// put in its place would otherwise hold each evaluation in read() (or
// fill memory) until the client gave up on the hook.
std::optional<std::string> ReadStateText();

}  // namespace orv::mode
