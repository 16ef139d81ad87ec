// The lifecycle marker: lifecycle.json in the data home records where the
// installation stands in its removal life (NORMAL, QUIESCING, REINSTALLING,
// REMOVED), and lifecycle.lock beside it serialises every change between
// processes. The package also tells whether a recorded owner process still
// runs, for every PID record of the program. Functions are safe from any
// thread; the cleanup and resume callbacks run while the lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::lifecycle {

using State = std::string;
inline constexpr std::string_view kStateNormal = "NORMAL";
inline constexpr std::string_view kStateQuiescing = "QUIESCING";
inline constexpr std::string_view kStateReinstalling = "REINSTALLING";
inline constexpr std::string_view kStateRemoved = "REMOVED";

inline constexpr std::string_view kActorUninstall = "cli-uninstall";
inline constexpr std::string_view kActorDoctor = "cli-doctor";

inline constexpr int64_t kSchemaVersion = 1;

// The cause of every refused transition; test for it with base::Is.
inline constexpr base::ErrorKind ErrIllegalTransition{"lifecycle: illegal state transition"};

// How long a lifecycle operation waits for lifecycle.lock before it gives up
// with "lifecycle: acquire lock: ...". An uninstall's cleanup runs under the
// lock, so the wait covers one whole cleanup.
inline constexpr std::chrono::milliseconds kLockTimeout{std::chrono::minutes(2)};

// A QUIESCING marker whose owner's liveness cannot be told at all (neither a
// signal nor its start time can be read) stops blocking repair once the
// marker has not been touched for this long.
inline constexpr std::chrono::seconds kUnknownOwnerStaleAfter{std::chrono::minutes(15)};

// The content of lifecycle.json; keys in this order, the last five left out
// when empty.
struct Marker {
  int64_t SchemaVersion = kSchemaVersion;  // "schema_version"
  std::string State;                       // "state"
  std::string OperationID;                 // "operation_id"
  std::string Actor;                       // "actor"
  std::string UpdatedAt;                   // "updated_at": RFC 3339, UTC, whole seconds
  std::string RecoveryDetail;              // "recovery_detail"
  int64_t OwnerPID = 0;                    // "owner_pid"
  std::string OwnerStartToken;             // "owner_start_token"
  std::string OwnerExecutable;             // "owner_executable"
  std::vector<std::string> CleanupSteps;   // "cleanup_steps"

  bool operator==(const Marker&) const = default;
};

struct MarkerRead {
  lifecycle::Marker Marker;  // the marker read, or the NORMAL one put in its place
  bool Missing = false;
  bool Corrupt = false;
  std::optional<base::Error> Err;  // set when Corrupt
};

std::string MarkerPath();  // <data home>/lifecycle.json
std::string LockPath();    // <data home>/lifecycle.lock

// "hook-strip", "autostart-disable", "eval-daemon-stop", "serve-stop-attempt".
std::vector<std::string> DefaultCleanupSteps();

// The JSON text of a marker: two-space indentation, no final newline.
std::string EncodeMarker(const Marker& m);

// Reads the marker without the lock. Never fails: a missing file is
// Missing with a NORMAL marker, an unusable one Corrupt with the reason.
MarkerRead ReadForAdoptSpawn();

// Performs an uninstall's cleanup: a caveat text (may be empty) or the error.
using CleanupFunc = std::function<base::Result<std::string>()>;
// Resumes the recorded cleanup steps: a caveat text or the error.
using ResumeFunc = std::function<base::Result<std::string>(const std::vector<std::string>& steps)>;

// Moves NORMAL (or no file) to QUIESCING under the owner's identity, runs
// cleanup, and ends in REMOVED, or stays QUIESCING with the failure recorded
// and returns cleanup's own error. A QUIESCING marker of the same operation
// is resumed; any other state is refused with ErrIllegalTransition.
[[nodiscard]] base::Status RunQuiesceOperation(std::string_view operation_id, int64_t owner_pid,
                                               std::string_view owner_start_token,
                                               std::string_view owner_executable,
                                               const CleanupFunc& cleanup,
                                               const std::vector<std::string>& cleanup_steps,
                                               std::chrono::milliseconds lock_timeout = kLockTimeout);

struct RepairResult {
  // "refused-corrupt", "not-applicable", "refused-owner-alive",
  // "resume-failed" or "resumed-cleanup".
  std::string Outcome;
  std::string Detail;
};

// Finishes an uninstall whose owner went away half-way (doctor --fix).
// Errors only when the lock cannot be had or a marker write fails.
[[nodiscard]] base::Result<RepairResult> RepairAbandonedQuiescing(
    const ResumeFunc& resume, std::chrono::milliseconds lock_timeout = kLockTimeout);

// A fresh install clears a REMOVED marker (the file goes: NORMAL), so the
// reinstalled program can be removed again. Other states are left alone.
// Returns whether a marker was cleared.
[[nodiscard]] base::Result<bool> ClearRemovedOnInstall(
    std::chrono::milliseconds lock_timeout = kLockTimeout);

struct OwnerIdentity {
  int64_t Pid = 0;
  std::string StartToken;  // 16 lower-case hexadecimal digits; empty when unknown
  std::string Executable;  // absolute path; empty when unknown
};

// This process's identity; never fails (an unknown part is left empty).
OwnerIdentity CurrentOwnerIdentity();

// The start token of a running process: its start time in clock ticks after
// boot as 16 lower-case hexadecimal digits, stable for the process's life
// and different for a later process that reuses the id. Empty when unknown.
std::string ProcessStartToken(int64_t pid);

// Whether the owner recorded as (pid, start token, executable) still runs.
// A pid up to 0 or a gone process is dead; a different start token or
// executable is dead; a process whose status cannot be told counts as alive.
// Empty token and executable check the process's existence only.
bool OwnerStillAlive(int64_t pid, std::string_view start_token, std::string_view executable);

}  // namespace orv::lifecycle
