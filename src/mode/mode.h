// The governance mode in force, read from <data home>/mode-state.json at
// each call: "on" enforces the rules, "soft" turns block into ask and ask
// and force into log, "audit" turns block, ask and force into log, "off"
// evaluates no rules. The file's writers live elsewhere; this only reads.
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace orv::wire {
struct EvalResult;
}

namespace orv::mode {

// "on", "off", "soft" or "audit": the stored mode, or "on" when the file is
// missing or malformed, holds another word, or its re-arm time has come.
std::string Effective();
// The same, judged at `now` (for tests and callers with their own clock).
std::string EffectiveAt(base::TimePoint now);

// Rewrites a matched verdict's decision for mode as described above; a
// decision turned from force (or, in audit, from block or ask) into log
// loses its substitute, run and webhook. "on", "off" and other words leave
// the verdict as it is.
void ApplyGovernanceMode(std::string_view mode, wire::EvalResult& result);

}  // namespace orv::mode
