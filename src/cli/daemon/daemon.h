// `orv daemon`: runs the workspace's evaluation daemon in the foreground,
// prints the running daemon's metrics with --status, or stops it with
// --stop.
#pragma once

#include <iosfwd>
#include <memory>

#include "base/error.h"
#include "cmdline/command.h"

namespace orv::cli {

std::unique_ptr<cmdline::Command> newDaemonCmd();

// Prints the running daemon's metrics: the reply re-indented with sorted
// keys when it is one JSON object, else as it came.
[[nodiscard]] base::Status daemonStatus(std::ostream& out);

// Stops the running daemon through the shutdown command authenticated by
// the nonce in its PID record; when that fails, clears an ownership lease
// left by a dead daemon. Succeeds only after printing one of the two lines
// "daemon pid <pid> acknowledged authenticated shutdown" or "daemon
// endpoint unreachable; cleared an ownership lock left by a dead owner — …".
// It removes no other file, never signals a process, and does not wait for
// the daemon to exit. The single way other commands stop a daemon.
[[nodiscard]] base::Status daemonStop(std::ostream& out);
// The authenticated shutdown exchange alone.
[[nodiscard]] base::Status daemonStopAuthenticated(std::ostream& out);

}  // namespace orv::cli
