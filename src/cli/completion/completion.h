// `orv completion <shell>`: completion scripts for the whole command tree.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "cmdline/command.h"

namespace orv::cli {

std::unique_ptr<cmdline::Command> newCompletionCmd();

// Writes the script for shell (bash, zsh, fish or powershell) to the root's
// standard output; any other shell fails with `unknown shell "x" — valid: ...`.
[[nodiscard]] base::Status runCompletion(cmdline::Command& root, std::string_view shell);

}  // namespace orv::cli
