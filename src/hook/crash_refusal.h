// A hook process that crashes must refuse the tool call it gates. The AI
// clients read every exit but their refusal code as "go on": an uncaught
// exception (std::bad_alloc under memory pressure), a failed noexcept or a
// fatal signal would otherwise let the call through.
#pragma once

#include <string_view>
#include <vector>

namespace orv::hook {

// How a gating hook refuses a call when it fails before a decision: its
// exit code and the deny line its client reads on standard output (empty
// where the exit code and standard error say it all).
struct CrashRefusal {
  bool gates = false;  // the command gates a tool call
  int code = 0;
  std::string_view line;
};

// The refusal for the command that args (the arguments after the program
// name) run: "hook eval" and "hook codex" exit 2, "hook cursor", "hook grok"
// and "hook grok-bot" print their "[orv] evaluation failed" deny and exit 2,
// "hook copilot" prints its deny and exits 1, and "hook antigravity", which
// never exits non-zero, prints its "internal error" deny and exits 0. The
// OpenCode plugin blocks a call whose hook answered nothing, so "hook
// opencode" needs no refusal of its own; every other command gates nothing.
[[nodiscard]] CrashRefusal GatingHookRefusal(const std::vector<std::string_view>& args);

// From here on, an uncaught exception, a failed noexcept, abort() or a
// fatal signal (segmentation fault, bus error, illegal instruction,
// arithmetic fault) ends the process with refusal.code, after refusal.line
// on standard output and the line "orv: the hook failed before it could
// judge this call; refusing it" on standard error. refusal.line must outlive
// the process (a literal). In sanitizer builds the signals are left to the
// sanitizer, whose report is the point of such a build.
void RefuseOnCrash(const CrashRefusal& refusal);

}  // namespace orv::hook
