// The text of the agent-safety-baseline starter preset: the rules file the
// project scaffold writes and the starter-preset catalogue serves. Built on
// each call; the catalogue keeps the one copy the process uses.
#pragma once

#include <string>

namespace orv::rules::detail {

std::string AgentSafetyBaselineText();

}  // namespace orv::rules::detail
