// Usage-telemetry opt-in state (telemetry.json in the data home), the
// `telemetry` command's behaviour, and the machine fingerprint. The program
// records and shows the opt-in but sends no usage events. Safe from any
// thread; concurrent writers of telemetry.json are last-writer-wins.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::config {

// The content of telemetry.json.
struct TelemetryState {
  std::string InstallID;  // "install_id": anonymous installation id
  bool OptedIn = false;   // "opted_in"
  int64_t PromptedAt = 0;  // "prompted_at": Unix milliseconds of the first choice

  bool operator==(const TelemetryState&) const = default;
};

std::string TelemetryStatePath();  // <data home>/telemetry.json

// The record, or nothing when the file is missing, unreadable, not valid
// JSON of the record's shape, or has an empty install id.
std::optional<TelemetryState> LoadTelemetryState();
// Creates the data home (0755) when missing and replaces the record whole
// as two-space indented JSON with a final newline (0644).
[[nodiscard]] base::Status SaveTelemetryState(std::string_view install_id, bool opted_in,
                                              int64_t prompted_at);
// A fresh random version-4 UUID.
std::string NewTelemetryInstallID();

// SHA-256 (64 lower-case hex digits) of machine id, platform word,
// architecture word, host name and home folder joined by "|". Never fails.
std::string MachineFingerprint();

// ---- the `telemetry` command ----
// Wiring: Use kTelemetryUse, Short kTelemetryShort, Long kTelemetryLong, no
// positional arguments, two bool flags (--enable, --disable) with the help
// texts below; the action calls RunTelemetry with the flag values and the
// command's standard output.
inline constexpr std::string_view kTelemetryUse = "telemetry";
inline constexpr std::string_view kTelemetryShort =
    "Show or change anonymous usage telemetry opt-in status";
inline constexpr std::string_view kTelemetryLong =
    "Show the current orv telemetry opt-in state, or change it.\n"
    "\n"
    "  orv telemetry             Show current status\n"
    "  orv telemetry --enable    Enable telemetry\n"
    "  orv telemetry --disable   Disable telemetry";
inline constexpr std::string_view kTelemetryEnableHelp = "enable telemetry";
inline constexpr std::string_view kTelemetryDisableHelp = "disable telemetry";

struct TelemetryFlags {
  bool enable = false;
  bool disable = false;
};

// Shows the status screen, or with --enable/--disable records the choice
// (enable wins when both are given) and prints one confirmation line.
// A failed save returns "telemetry: telemetry: write state: ..." for the
// command root to print after "orv:".
[[nodiscard]] base::Status RunTelemetry(const TelemetryFlags& flags, std::ostream& out);
void PrintTelemetryStatus(std::ostream& out, const std::optional<TelemetryState>& state);

}  // namespace orv::config
