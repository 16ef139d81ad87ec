// `orv man`: the complete reference of the rules language, written for
// people and for AI agents that read it into their context.
#pragma once

#include <memory>
#include <string_view>

#include "cmdline/command.h"

namespace orv::cli {

std::unique_ptr<cmdline::Command> newManCmd();

// The reference text (plain text, ends with a newline).
std::string_view rulesReference();

// Prints the reference. On a terminal it goes through $PAGER (or less, with
// LESS=-R added when LESS is unset); a pager that is missing or fails falls
// back to printing the text, so the command never fails.
void runMan(cmdline::Command& cmd);

}  // namespace orv::cli
