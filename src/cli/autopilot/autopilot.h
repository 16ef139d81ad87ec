// `orv autopilot`: shows and controls the autonomous governance mode through
// its files (package autopilotstate): status, pause, resume, the ledger,
// and the command that would restore a rule set an autonomous update
// changed (printed and recorded, never run). A failed write of the state or
// the ledger fails the command.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "autopilotstate/autopilotstate.h"
#include "cmdline/command.h"

namespace orv::cli {

std::unique_ptr<cmdline::Command> newAutopilotCmd();

// Unix milliseconds as local "YYYY-MM-DD HH:MM:SS".
std::string autopilotFmtTs(int64_t ms);
// One ledger record as a line: time, type, rule set, versions, reason.
std::string autopilotActionLine(const autopilotstate::Action& a, bool indent);

}  // namespace orv::cli
