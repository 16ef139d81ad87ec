/*
 * Decides whether the running process is an AI agent and refuses governance changes when it is.
 * processActorFacts binds the real environment and isatty checks, and ActorIsAgent reads them.
 * processActorCheck wraps that as the no-argument callable that requireHumanGovernance takes, so a
 * caller can hand in a different check.
 */
#include "cli/human_guard.h"

#include <unistd.h>

#include <ostream>

#include "base/platform.h"
#include "base/text.h"

namespace orv::cli {

ActorFacts processActorFacts() {
  return {
      .lookupEnv = [](const char* name) { return base::LookupEnv(name); },
      .stdinIsTerminal = [] { return base::IsTerminal(STDIN_FILENO); },
      .stdoutIsTerminal = [] { return base::IsTerminal(STDOUT_FILENO); },
  };
}

// Marker variables are checked first, and any one with a non-blank value decides at once; a blank
// one is ignored. Otherwise, piping either standard stream, as in `orv ... | cat`, is enough to
// count as an agent.
bool ActorIsAgent(const ActorFacts& facts) {
  for (std::string_view marker : kAgentMarkers) {
    const std::optional<std::string> v = facts.lookupEnv(std::string(marker).c_str());
    if (v && !base::TrimSpace(*v).empty()) return true;
  }
  return !facts.stdinIsTerminal() || !facts.stdoutIsTerminal();
}

bool ActorIsAgent() { return ActorIsAgent(processActorFacts()); }

ActorCheck processActorCheck() {
  return [] { return ActorIsAgent(); };
}

base::Status requireHumanGovernance(bool json, std::string_view action, std::ostream& out,
                                    std::ostream& err, const ActorCheck& isAgent) {
  if (!isAgent()) return base::Ok();
  if (json) {
    out << kHumanGovernanceDeniedJSON << "\n" << std::flush;
  } else if (!action.empty()) {
    err << "[orv] DENY: AI agents cannot " << action
        << ".\nA human must run this from a real interactive terminal.\n"
        << std::flush;
  } else {
    err << "[orv] DENY: AI agents cannot mutate ORV governance (rules, sync, hub pull into live "
           "rules).\n"
           "A human must run this from a real interactive terminal.\n"
           "Grok Bot / Cursor / Claude Code / unhooked agents: this is not a human TTY.\n"
        << std::flush;
  }
  return base::Fail(base::Error("agent governance mutation denied", &humanGovernanceDenied));
}

}  // namespace orv::cli
