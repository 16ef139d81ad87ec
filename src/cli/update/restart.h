// The restart of a running dashboard service on a new executable after an
// update or a rollback. A process is signalled only when servd.owner.json
// proves that the serve PID file names that service: same pid, a recorded
// start token and executable that match the live process. The proof is
// taken before the update moves any file (the service's executable path
// changes under it), the restart re-checks the start token. Never fails the
// command: every problem only skips steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/update/context.h"

namespace orv::cli {

// The serve PID file's path (ServePidPath).
std::string updateServePidPath();

// Whether the process still runs (no start token or executable compared).
bool procAlive(int64_t pid);

// What the serve PID file and the owner record say right now.
struct ServeLookup {
  int64_t pid = 0;                  // 0: no PID file, unreadable, or not a number
  bool alive = false;               // the PID's process runs
  std::optional<ServeProof> proof;  // set when the owner record proves it
};
ServeLookup updateLookupServe();

// Records the lookup in ctx once (later calls keep the first answer).
void updateNoteServe(UpdateContext& ctx);

// Restarts a proven, still running dashboard service on exec_path (empty:
// the running executable): kill, wait up to 5 s, start `<exe> serve`
// detached, in the old service's working folder (so it serves the same
// project), with its output appended to ~/.brindlecot/serve.log (0600).
void updateRestartServeIfRunning(UpdateContext& ctx, const std::string& exec_path);

}  // namespace orv::cli
