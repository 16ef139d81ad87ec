// `orv daemon`: runs the workspace's evaluation daemon in the foreground, or
// prints the running daemon's metrics with --status.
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

}  // namespace orv::cli
