// The posture card: what `orv` with no command prints, one line of the
// governance mode, the rule count and the daemon state.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "cmdline/command.h"

namespace orv::cli {

struct postureFacts {
  std::string mode = "ON";        // ON, SOFT, AUDIT or OFF
  int64_t rules = 0;
  std::string daemon = "stopped";  // "running" or "stopped"
};

// Gathers the card's facts for a project folder. The one place where the
// governance mode, the rule count and the daemon probe are read for the card.
postureFacts gatherPostureFacts(const std::string& project_dir);

// The root command's own run. Outside an initialised project it prints
// "orv: not initialized in this project" and "Run: orv init" on standard
// error and fails with an error that prints nothing more (exit code 1).
[[nodiscard]] base::Status showPostureCard(cmdline::Command& cmd, const cmdline::Args& args);

}  // namespace orv::cli
