// `orv hook`: the command group AI clients call around their tool calls.
// Each sub-command has its own file and builder; newHookCmd adds them in
// their fixed order. Standard output of every sub-command carries only its
// own verdict (the root prints no update notice under `hook`).
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace orv::cli {

std::unique_ptr<cmdline::Command> newHookCmd();

// `orv hook eval`, the generic PreToolUse gate (Claude Code's hook format).
// Its usual road is the fast path in main; this twin serves --help and any
// invocation that reaches the command tree.
std::unique_ptr<cmdline::Command> newHookEvalCmd();

}  // namespace orv::cli
