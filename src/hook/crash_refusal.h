// A hook process that crashes must refuse the tool call it gates. The AI
// clients read every exit but their refusal code as "go on": an uncaught
// exception (std::bad_alloc under memory pressure), a failed noexcept or a
// fatal signal would otherwise let the call through.
#pragma once

#include <string_view>
#include <vector>

namespace orv::hook {

// The exit code that refuses a call for the command that args (the
// arguments after the program name) run, or 0 when that command gates no
// tool call: "hook eval", "hook codex", "hook cursor", "hook grok" and
// "hook grok-bot" refuse with 2, "hook copilot" with 1. The Antigravity and
// OpenCode adapters answer in JSON whatever happens and turn their own
// failures into denials.
[[nodiscard]] int GatingHookRefusalCode(const std::vector<std::string_view>& args);

// From here on, an uncaught exception, a failed noexcept, abort() or a
// fatal signal (segmentation fault, bus error, illegal instruction,
// arithmetic fault) ends the process with code, after the line
// "orv: the hook failed before it could judge this call; refusing it" on
// standard error. In sanitizer builds the signals are left to the
// sanitizer, whose report is the point of such a build.
void RefuseOnCrash(int code);

}  // namespace orv::hook
