// `orv level`: shows or sets the guardrails strictness level.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace orv::cli {

std::unique_ptr<cmdline::Command> newLevelCmd();

}  // namespace orv::cli
